#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "raster/deflate_format.hpp"

namespace raster {

struct DrawingCode;

// Writes one zlib stream whose data is zeros and the four bytes 00 00 00 FF
// of opaque black pixels, as the rows of a picture drawn in black on a
// transparent canvas are. Its Huffman code is fitted in advance to such
// pictures, so nothing is gathered or counted: each gap and each run of
// pixels is written at once, as the ready-made codes of a gap of zeros and
// 0xFF, and of copies of a pixel at distance 4.
//
// The stream is standard: header 78 9C, one final dynamic block whose code
// lengths are the same for every picture, Adler-32 (taken as SparseDeflater
// takes it).
class DrawingDeflater {
 public:
  // Appends the zlib header and the block's header to `out`, where the
  // stream will go.
  explicit DrawingDeflater(std::string& out);

  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept { pendingZeros_ += n; }

  // Appends the byte 0xFF.
  void addFF() {
    const std::uint64_t gap = pendingZeros_;
    if (gap <= kMaxGap && limit_ - at_ >= kCodeBytes) [[likely]] {
      put(gapThenFF_[gap]);
      pendingZeros_ = 0;
      size_ += gap;
      adlerSum_ += 0xFF;
      adlerWeighted_ += size_ % deflate_format::kAdlerBase * 0xFF;  // see raster/sparse_deflate.hpp
      ++size_;
    } else {
      addFFAfterLongGap();
    }
  }

  // Appends `n` >= 1 opaque black pixels, 00 00 00 FF each: the same as
  // three zeros, 0xFF and n - 1 copies, in one go.
  void addBlackPixels(std::uint64_t n) {
    const std::uint64_t gap = pendingZeros_ + 3;
    if (gap <= kMaxGap && n - 1 <= kMaxPixelCopies && limit_ - at_ >= 2 * kCodeBytes) [[likely]] {
      put(gapThenFF_[gap]);
      if (n > 1) put(pixelMatch_[4 * (n - 1)]);
      // The n bytes 0xFF sit 4 apart from offset size_ + gap on; n is small.
      const std::uint64_t first = (size_ + gap) % deflate_format::kAdlerBase;
      adlerSum_ += n * 0xFF;  // far too little to pass 2^64, as in addFF
      adlerWeighted_ += 0xFF * (n * first + 2 * n * (n - 1));
      if (adlerWeighted_ > deflate_format::kAdlerLazyLimit) reduceAdler();
      pendingZeros_ = 0;
      size_ += gap + 1 + 4 * (n - 1);
    } else {
      addZeros(3);
      addFF();
      addBlackRepeats(n - 1);
    }
  }

  // Appends `count` more copies of 00 00 00 FF, which must end the data.
  void addBlackRepeats(std::uint64_t count) {
    if (count && count <= kMaxPixelCopies && limit_ - at_ >= kCodeBytes) [[likely]] {
      put(pixelMatch_[4 * count]);
      // As in SparseDeflater::addAdlerOfRepeats, with the unit's sum 255 and
      // its bytes' offsets 3 past the first copy's.
      adlerSum_ += count * 0xFF;
      adlerWeighted_ += count * ((size_ % deflate_format::kAdlerBase + 3) * 0xFF) +
                        4 * 0xFF * (count * (count - 1) / 2);
      if (adlerWeighted_ > deflate_format::kAdlerLazyLimit) reduceAdler();
      size_ += 4 * count;
    } else {
      addManyBlackRepeats(count);
    }
  }

  // Ends the stream. Call once.
  void finish();

 private:
  static constexpr std::uint64_t kMaxGap = deflate_format::kMaxGap;
  static constexpr std::uint64_t kMaxPixelCopies = deflate_format::kMaxMatch / 4;  // one match
  static constexpr std::ptrdiff_t kCodeBytes = 8;  // a code, and the writer's slack

  // Sends a code: its bits, with their number in the top byte. It stores a
  // whole word at `at_`, so it needs kCodeBytes of room there.
  void put(std::uint64_t code) noexcept {
    const int count = static_cast<int>(code >> 56);
    std::uint64_t acc = acc_ | (code & ((std::uint64_t{1} << 56) - 1)) << used_;
    const int used = used_ + count;
    std::memcpy(at_, &acc, 8);  // little-endian only: see the constructor
    at_ += used >> 3;
    acc_ = acc >> (used & ~7);
    used_ = used & 7;
  }
  void addFFAfterLongGap();
  void addManyBlackRepeats(std::uint64_t count);
  void reduceAdler() noexcept;
  // Room for `bytes` more bytes past the writer, and its slack.
  void reserve(std::size_t bytes);
  // Sends a run of `length` >= 3 bytes copied by matches whose codes are
  // `codes`, indexed by match length.
  void putMatches(std::uint64_t length, const std::uint64_t* codes);
  // The same for zeros at distance 1, faster for long runs, in the room that
  // zeroMatchRoom() tells.
  void putZeroMatches(std::uint64_t length) noexcept;
  // `count` longest matches of zeros, in that room too.
  void putLongestZeros(std::uint64_t count) noexcept;
  std::size_t zeroMatchRoom(std::uint64_t length) const noexcept;

  std::string& out_;
  unsigned char* at_;     // where the writer is in out_
  unsigned char* limit_;  // the end of out_
  std::uint64_t acc_ = 0;
  int used_ = 0;
  const DrawingCode* code_;          // every code, and the block header
  const std::uint64_t* gapThenFF_;   // codes of n zeros then 0xFF
  const std::uint64_t* pixelMatch_;  // codes of n bytes copied from 4 back
  std::uint64_t size_ = 0;           // bytes of data before the pending zeros
  std::uint64_t pendingZeros_ = 0;
  std::uint64_t adlerSum_ = 0;  // as in raster/sparse_deflate.hpp
  std::uint64_t adlerWeighted_ = 0;
};

}  // namespace raster
