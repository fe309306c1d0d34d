#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "raster/deflate_format.hpp"

namespace raster {

// Writes one zlib stream for data that is mostly long runs of zero bytes and
// runs of one repeated pixel, as our pictures' scanlines are. A run of zeros
// becomes matches at distance 1 (after one literal zero when it follows a
// non-zero byte), so it costs neither scanning nor hashing: only its length
// is recorded. A run of one pixel becomes matches at the distance of one
// pixel. Other bytes are literals.
//
// Each token is an index into a table of ready-made codes, counted as it
// comes; once all are in, one dynamic Huffman block is fitted to the counts
// and each token is written with one look-up. The commonest sequence in a
// drawing, a gap of zeros and then the 0xFF of an opaque pixel's alpha, is a
// single token. The Adler-32 needs only the non-zero bytes and their
// offsets: zero runs add nothing to it and repeated pixels add in closed form.
//
// The stream is standard: header 78 9C (deflate, 32 KiB window, default
// level), one final dynamic block, Adler-32.
class SparseDeflater {
 public:
  // `period` is the size of the unit that addRepeats copies, 3 to 258 bytes.
  explicit SparseDeflater(int period);

  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept {
    pendingZeros_ += n;
    size_ += n;
  }

  // Appends one byte that is not zero.
  void addNonZero(std::uint8_t b) {
    if (b == 0xFF && !lastWasZero_ && pendingZeros_ <= kMaxGap && tokens_.size < tokens_.capacity)
        [[likely]] {
      const std::uint32_t t = kGapThenFF + static_cast<std::uint32_t>(pendingZeros_);
      tokens_.data[tokens_.size++] = t;
      ++tokenFreq_[t];
      pendingZeros_ = 0;
    } else {
      addNonZeroToken(b);
    }
    adlerSum_ += b;
    adlerWeighted_ +=
        size_ % deflate_format::kAdlerBase * b;  // far too little to pass 2^64 (see below)
    ++size_;
  }

  // Appends bytes to the data; they may contain zeros.
  void addBytes(const std::uint8_t* bytes, std::size_t n);

  // Appends `count` more copies of `unit`, `period` bytes which must be the
  // last `period` bytes of the data.
  void addRepeats(const std::uint8_t* unit, std::uint64_t count) {
    const std::uint64_t length = count * static_cast<std::uint64_t>(period_);
    if (!pendingZeros_ && count && count <= deflate_format::kMaxMatch &&
        length <= deflate_format::kMaxMatch && tokens_.size < tokens_.capacity) [[likely]] {
      // One match; count and pairs stay small, as addAdlerOfRepeats needs.
      const auto t = kRepeat + static_cast<std::uint32_t>(length);
      tokens_.data[tokens_.size++] = t;
      ++tokenFreq_[t];
      addAdlerOfRepeats(unit, count, count * (count - 1) / 2);
      size_ += length;
      lastWasZero_ = unit[period_ - 1] == 0;
    } else {
      addLongRepeats(unit, count);
    }
  }

  // Appends the whole zlib stream to `out`. Call once.
  void finish(std::string& out);

 private:
  // Token values: a literal byte; kZeroRun + n for a match of n zeros at
  // distance 1; kRepeat + n for a match of n bytes at distance `period`;
  // kGapThenFF + n for n zeros then 0xFF, after a non-zero byte; or, with
  // kLong set, a run too long for one match, its length in the low bits and
  // kLongRepeat telling a repeat from zeros.
  static constexpr std::uint32_t kZeroRun = 256;
  static constexpr std::uint32_t kRepeat = kZeroRun + deflate_format::kMaxMatch + 1;
  static constexpr std::uint32_t kGapThenFF = kRepeat + deflate_format::kMaxMatch + 1;
  static constexpr std::uint64_t kMaxGap = deflate_format::kMaxGap;
  static constexpr std::size_t kTokenKinds = kGapThenFF + kMaxGap + 1;
  static constexpr std::uint32_t kLong = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kLongRepeat = std::uint32_t{1} << 30;

  struct Tokens {
    std::unique_ptr<std::uint32_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  // Room for `n` more tokens; returns the end of the tokens.
  std::uint32_t* reserve(std::size_t n) {
    if (tokens_.capacity - tokens_.size < n) grow(n);
    return tokens_.data.get() + tokens_.size;
  }
  void grow(std::size_t n);
  // Tokens enough for the zeros pending now and one more byte.
  std::size_t flushTokens() const noexcept;
  // Sends the pending zeros and then the non-zero byte `b` to `out`, which
  // has room for flushTokens(); returns the new end.
  std::uint32_t* putNonZero(std::uint32_t* out, std::uint8_t b);
  void addNonZeroToken(std::uint8_t b);
  // Sends the pending zeros to `out`, which has room for flushTokens();
  // returns the new end.
  std::uint32_t* flushZeros(std::uint32_t* out);
  // Sends a run of `length` >= 3 bytes copied from distance 1 or `period`.
  std::uint32_t* addRun(std::uint32_t* out, std::uint64_t length, bool repeat);
  void reduceAdler() noexcept;
  void addLongRepeats(const std::uint8_t* unit, std::uint64_t count);

  // Copy k of the unit (0-based) starts at offset size_ + k * period; over
  // `count` copies the offsets of one unit byte add up to count * (its offset
  // in the first copy) + period * `pairs`, where pairs = count (count - 1) / 2.
  // With count and pairs below the Adler base, every term stays under 2^51.
  void addAdlerOfRepeats(const std::uint8_t* unit, std::uint64_t count,
                         std::uint64_t pairs) noexcept {
    std::uint64_t unitSum = 0, unitWeighted = 0;
    for (int c = 0; c < period_; ++c) {
      unitSum += unit[c];
      unitWeighted += static_cast<std::uint64_t>(c) * unit[c];
    }
    unitWeighted += size_ % deflate_format::kAdlerBase * unitSum;
    adlerSum_ += count * unitSum;
    adlerWeighted_ += count * unitWeighted + static_cast<std::uint64_t>(period_) * unitSum * pairs;
    if ((adlerSum_ | adlerWeighted_) > deflate_format::kAdlerLazyLimit) reduceAdler();
  }

  int period_;
  Tokens tokens_;
  std::array<std::uint64_t, kTokenKinds> tokenFreq_{};
  std::uint64_t size_ = 0;  // bytes of data so far
  std::uint64_t pendingZeros_ = 0;
  bool lastWasZero_ = false;  // whether a distance-1 match can copy a zero
  // Adler-32 from the non-zero bytes x at offsets i: their sum, and the sum
  // of i * x; both reduced modulo the Adler base once they pass 2^60. addNonZero
  // does not check: from there it would take nearly 2^40 calls, and their
  // tokens, to reach 2^64.
  std::uint64_t adlerSum_ = 0;
  std::uint64_t adlerWeighted_ = 0;
};

}  // namespace raster
