#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raster {

// Writes one zlib stream for data that is mostly long runs of zero bytes, as
// our pictures' scanlines are. A run of zeros becomes matches at distance 1
// (after one literal zero when it follows a non-zero byte), so it costs
// neither scanning nor hashing: only its length is recorded, and its Adler-32
// share is computed in closed form. Other bytes are literals. All tokens are
// gathered before anything is written so that a single dynamic Huffman block
// can be fitted to their counts; the checksum is taken from the tokens too.
//
// The stream is standard: header 78 9C (deflate, 32 KiB window, default
// level), one final dynamic block, Adler-32.
class SparseDeflater {
 public:
  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept { pendingZeros_ += n; }
  // Appends bytes to the data; they may contain zeros.
  void addBytes(const std::uint8_t* bytes, std::size_t n);

  // Appends the whole zlib stream to `out`. Call once.
  void finish(std::string& out);

 private:
  // `zeros` zero bytes, sent as matches, follow the literals before
  // `literalsEnd`.
  struct ZeroRun {
    std::size_t literalsEnd;
    std::uint64_t zeros;
  };

  void flushZeros();
  std::uint32_t adler32() const;

  std::vector<std::uint8_t> literals_;
  std::vector<ZeroRun> runs_;
  std::uint64_t pendingZeros_ = 0;
  bool lastWasZero_ = false;  // whether a distance-1 match can copy a zero
};

}  // namespace raster
