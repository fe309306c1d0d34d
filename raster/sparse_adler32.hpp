#pragma once

#include <cstdint>

namespace raster {

// The Adler-32 (RFC 1950) of data made of rows of `rowBytes` bytes, all zero
// but for the byte `value` at some of the places first, first + step,
// first + 2 step, ... of each row, from the marked places alone. Over N bytes
// x_0 .. x_{N-1},
//   a = 1 + sum(x_i) and b = N + N sum(x_i) - sum(i x_i),
// both modulo 65521. A mark at place p of row r is the byte at
// r rowBytes + first + p step, so the sums need only the number of marks,
// the sum of their places and the sum of their rows: an addition and an
// increment a mark, a multiplication a row.
//
// Why the sums cannot overflow, the one proof for every caller: rows number
// below 2^31 and places are below 2^31, each marked at most once a row. So a
// row adds below 2^31 2^31 / 2 = 2^61 to the places and below 2^31 2^31 =
// 2^62 to the rows. Both are reduced modulo the base at the end of any row
// that leaves them above 2^62, so they stay below 2^62 + 2^62 = 2^63. The
// marks themselves are no more than the bytes of data, below 2^64.
class SparseAdler32 {
 public:
  static constexpr std::uint64_t kBase = 65521;

  SparseAdler32(std::uint8_t value, std::uint64_t rowBytes, std::uint64_t first,
                std::uint64_t step) noexcept
      : value_(value), rowBytes_(rowBytes), first_(first), step_(step) {}

  // Marks place p of the current row.
  void add(std::uint64_t p) noexcept {
    ++marks_;
    places_ += p;
  }

  // Marks the n places from p on.
  void add(std::uint64_t p, std::uint64_t n) noexcept {
    marks_ += n;
    places_ += n * p + n * (n - 1) / 2;  // exact: see the proof above
  }

  void endRow() noexcept {
    rows_ += row_ * (marks_ - rowMarks_);
    rowMarks_ = marks_;
    ++row_;
    if ((places_ | rows_) > kLazyLimit) [[unlikely]] {
      places_ %= kBase;
      rows_ %= kBase;
    }
  }

  // The rows ended so far.
  std::uint64_t rows() const noexcept { return row_; }

  // Ends as many rows with no marks.
  void skipRows(std::uint64_t rows) noexcept { row_ += rows; }

  // The checksum of the rows ended so far; with other bytes among them
  // than the marks, given as the sum of their values and the sum of each
  // value times its place in the data, both modulo kBase.
  std::uint32_t value(std::uint64_t otherSum = 0, std::uint64_t otherWeighted = 0) const noexcept {
    const std::uint64_t n = row_ % kBase * (rowBytes_ % kBase) % kBase;
    const std::uint64_t marks = marks_ % kBase;
    const std::uint64_t sum = (value_ * marks + otherSum) % kBase;
    const std::uint64_t offsets = (rowBytes_ % kBase * (rows_ % kBase) + first_ % kBase * marks +
                                   step_ % kBase * (places_ % kBase)) %
                                  kBase;
    const std::uint64_t weighted = (value_ * offsets + otherWeighted) % kBase;
    const std::uint64_t a = (1 + sum) % kBase;
    const std::uint64_t b = (n + n * sum % kBase + kBase - weighted) % kBase;
    return static_cast<std::uint32_t>(b << 16 | a);
  }

 private:
  static constexpr std::uint64_t kLazyLimit = std::uint64_t{1} << 62;
  std::uint64_t value_;
  std::uint64_t rowBytes_;
  std::uint64_t first_;
  std::uint64_t step_;
  std::uint64_t row_ = 0;       // rows ended
  std::uint64_t marks_ = 0;     // marks
  std::uint64_t rowMarks_ = 0;  // marks before the current row
  std::uint64_t places_ = 0;    // sum of their places
  std::uint64_t rows_ = 0;      // sum of their rows
};

}  // namespace raster
