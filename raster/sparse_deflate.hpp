#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace raster {

// Writes one zlib stream for data that is mostly long runs of zero bytes, as
// our pictures' scanlines are. A run of zeros becomes matches at distance 1
// (after one literal zero when it follows a non-zero byte), so it costs
// neither scanning nor hashing: only its length is recorded, and its Adler-32
// share is computed in closed form. Other bytes are literals. All tokens are
// gathered, and counted as they come, before anything is written so that a
// single dynamic Huffman block can be fitted to their counts; the checksum is
// taken from the tokens while they are written.
//
// The stream is standard: header 78 9C (deflate, 32 KiB window, default
// level), one final dynamic block, Adler-32.
class SparseDeflater {
 public:
  SparseDeflater();

  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept { pendingZeros_ += n; }
  // Appends bytes to the data; they may contain zeros.
  void addBytes(const std::uint8_t* bytes, std::size_t n);

  // Appends the whole zlib stream to `out`. Call once.
  void finish(std::string& out);

 private:
  // A token is a literal byte (below 256) or, with kRun set, a run of zeros
  // copied by matches at distance 1 from the zero before it.
  static constexpr std::uint32_t kRun = std::uint32_t{1} << 31;

  // Room for `n` more tokens; returns the end of the tokens.
  std::uint32_t* reserve(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return tokens_.get() + size_;
  }
  void grow(std::size_t n);
  std::size_t flushTokens() const noexcept;
  // Sends the pending zeros to `out`, which has room for flushTokens();
  // returns the new end.
  std::uint32_t* flushZeros(std::uint32_t* out);

  std::unique_ptr<std::uint32_t[]> tokens_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::array<std::uint64_t, 286> litFreq_{};  // literals, end of block, lengths
  std::uint64_t matches_ = 0;                 // all at distance 1
  std::uint64_t pendingZeros_ = 0;
  bool lastWasZero_ = false;  // whether a distance-1 match can copy a zero
};

}  // namespace raster
