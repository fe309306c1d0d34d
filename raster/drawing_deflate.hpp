#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "raster/deflate_format.hpp"
#include "raster/sparse_adler32.hpp"

namespace raster {

// Code lengths of the drawing deflater's Huffman code, as its block header
// sends them (see drawing_deflate.cpp for how they were fitted).
struct DrawingCodeLengths {
  std::array<std::uint8_t, deflate_format::kLiteralCodes> litLen{};
  std::array<std::uint8_t, deflate_format::kDistanceCodes> distLen{};
};
const DrawingCodeLengths& drawingCodeLengths();

struct DrawingCode;

// Writes one zlib stream (RFC 1950) whose data is zeros and the four bytes
// 00 00 00 FF of opaque black pixels, as the unfiltered rows of a picture
// drawn in black on a transparent canvas are. Its Huffman code is fitted in
// advance to such pictures, so nothing is gathered or counted: each gap and
// each run of pixels is written at once from ready-made codes, a gap of
// zeros and 0xFF as one, the other pixels of a run as a match 4 bytes back.
//
// The stream: header 78 9C (deflate, 32 KiB window, default level), one
// final dynamic block whose code is the same for every picture, Adler-32.
class DrawingDeflater {
 public:
  // Appends the zlib header and the block's header to `out`, where the
  // stream will go.
  explicit DrawingDeflater(std::string& out);

  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept { pendingZeros_ += n; }

  // Appends `n` >= 1 opaque black pixels.
  void addBlackPixels(std::uint64_t n) {
    const std::uint64_t gap = pendingZeros_ + 3;  // the zeros before the first 0xFF
    if (gap <= kShortGap && n <= kPixelsAtOnce && writer_.room() >= 2 * kWriteRoom) [[likely]] {
      writer_.put(gapThenFF_[gap]);
      if (n > 1) writer_.put(pixelCopies_[4 * (n - 1)]);
      adler_.add(0xFF, size_ + gap, 4, n);
      pendingZeros_ = 0;
      size_ += gap + 1 + 4 * (n - 1);
    } else {
      addBlackPixelsAtLength(n);
    }
  }

  // Ends the stream. Call once.
  void finish();

 private:
  // The longest gap that one literal zero and one match send.
  static constexpr std::uint64_t kShortGap = deflate_format::kMaxMatch + 1;
  // The most pixels whose copies one match sends.
  static constexpr std::uint64_t kPixelsAtOnce = deflate_format::kMaxMatch / 4 + 1;
  static constexpr std::size_t kWriteRoom = deflate_format::BitWriter::kWriteRoom;

  void addBlackPixelsAtLength(std::uint64_t n);

  std::string& out_;
  const DrawingCode& code_;
  deflate_format::BitWriter writer_;
  const std::uint64_t* gapThenFF_;    // codes of n zeros then 0xFF
  const std::uint64_t* pixelCopies_;  // codes of n bytes copied from 4 back
  std::uint64_t size_ = 0;            // bytes of data before the pending zeros
  std::uint64_t pendingZeros_ = 0;
  SparseAdler32 adler_;
};

}  // namespace raster
