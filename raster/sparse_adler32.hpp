#pragma once

#include <cstdint>

namespace raster {

// The Adler-32 (RFC 1950) of data made of zeros and a few non-zero bytes,
// from those bytes alone. Over n bytes x_0 .. x_{n-1},
//   a = 1 + sum(x_i) and b = n + sum((n - i) x_i) = n + n sum(x_i) - sum(i x_i),
// both modulo 65521: zeros add nothing, so only sum(x_i) and sum(i x_i) are
// kept, and a byte repeated at even steps adds to them in closed form.
//
// Why the sums cannot overflow, the one proof for every caller: they are
// kept unreduced while below 2^60 and reduced modulo the base after any add
// that leaves them above. One add brings less than 2^48 (see add()), so
// they stay below 2^60 + 2^48 < 2^64.
class SparseAdler32 {
 public:
  static constexpr std::uint64_t kBase = 65521;

  // Adds `count` copies of the byte `value`, the first at offset `first` and
  // each `step` bytes after the one before (step < 2^8).
  void add(std::uint8_t value, std::uint64_t first, std::uint64_t step, std::uint64_t count) {
    // The offsets add up to count * first + step * pairs, pairs being
    // count (count - 1) / 2. With first reduced (< 2^16), count < 2^16 and
    // step < 2^8, the weighted term is below 2^8 (2^32 + 2^8 2^31) < 2^48;
    // larger counts, and their pairs, are reduced first (below 2^16 both),
    // which keeps it below 2^8 (2^32 + 2^24) < 2^41.
    std::uint64_t pairs;
    if (count < (std::uint64_t{1} << 16)) [[likely]] {
      pairs = count * (count - 1) / 2;
    } else {
      // count (count - 1) / 2 from its halves, without the 128-bit product.
      pairs = count % 2 == 0 ? count / 2 % kBase * ((count - 1) % kBase)
                             : count % kBase * ((count - 1) / 2 % kBase);
      pairs %= kBase;
      count %= kBase;
    }
    sum_ += count * value;
    weighted_ += value * (count * (first % kBase) + step * pairs);
    if ((sum_ | weighted_) > kLazyLimit) [[unlikely]] {
      sum_ %= kBase;
      weighted_ %= kBase;
    }
  }

  // The checksum of `size` bytes.
  std::uint32_t value(std::uint64_t size) const {
    const std::uint64_t n = size % kBase, sum = sum_ % kBase, weighted = weighted_ % kBase;
    const std::uint64_t a = (1 + sum) % kBase;
    const std::uint64_t b = (n + n * sum + kBase - weighted) % kBase;
    return static_cast<std::uint32_t>(b << 16 | a);
  }

 private:
  static constexpr std::uint64_t kLazyLimit = std::uint64_t{1} << 60;
  std::uint64_t sum_ = 0;       // sum(x_i)
  std::uint64_t weighted_ = 0;  // sum(i x_i)
};

}  // namespace raster
