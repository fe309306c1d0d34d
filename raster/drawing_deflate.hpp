#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The codes that the runs of pixels of a row are written with, side by side
// so that one register reaches them all. Made once, with the rest of the
// drawing deflater's code.
struct DrawingRunCodes {
  // A gap of zeros and the 0xFF that ends it, a black pixel's alpha.
  struct GapThen {
    // A gap of n <= kMaxMatch + 1 zeros then 0xFF, by n.
    std::array<std::uint64_t, deflate_format::kMaxMatch + 2> shortGap{};
    // The tail of a longer gap's matches and 0xFF, by the bytes past
    // its longest matches (see zeroThenLongest).
    std::array<std::uint64_t, deflate_format::kMaxMatch> tail{};
  };
  GapThen ff;
  // n bytes copied from 4 back, by n.
  std::array<std::uint64_t, deflate_format::kMaxMatch + 1> pixelCopies{};
  // A longer gap in two writes: a literal zero and n longest matches 1
  // back, by n while they fit one write (a match takes 2 bits at least);
  // then a tail in GapThen.
  std::array<std::uint64_t, deflate_format::kMaxCodeBits / 2> zeroThenLongest{};
  std::size_t longestInOneWrite = 0;  // entries of zeroThenLongest in use
};

// Writes one zlib stream (RFC 1950) whose data is the rows of a picture
// drawn in opaque black on a transparent canvas: each row unfiltered (type
// byte 0, then 00 00 00 FF for a black pixel and zeros for the others) or,
// when it is the same as the row above, under the PNG Up filter (type byte
// 2, then zeros). Its Huffman code is fitted in advance to such pictures,
// so nothing is gathered or counted: each gap and each run of pixels is
// written at once from ready-made codes, a gap of zeros and its last byte as
// one, the other pixels of a run as a match 4 bytes back.
//
// The stream: header 78 9C (deflate, 32 KiB window, default level), one
// final dynamic block whose code is the same for every picture, Adler-32.
class DrawingDeflater {
 public:
  class Rows;

  // Starts the stream, zlib header and block header, for rows of `width`
  // pixels (1 to 2^31 - 1).
  explicit DrawingDeflater(std::uint32_t width);

  // What adds the rows, to keep in a local variable while they are added,
  // then to give back to finish(). Take it once.
  Rows rows() noexcept;

  // Ends the stream after the rows and returns the whole stream, good while
  // the deflater lasts. Call once. (By value: a reference passed out of line
  // would keep the rows' state in memory all along.)
  std::string_view finish(Rows rows);

 private:
  static constexpr std::size_t kWriteRoom = deflate_format::BitWriter::kWriteRoom;

  // The rare cases, with room of their own and that of a whole row after
  // them: a gap of more longest matches than one write holds (its literal
  // zero and those matches), and more pixels than one match copies.
  void putZeroThenLongest(std::uint64_t longest, std::uint64_t gap);
  void putPixelCopies(std::uint64_t n);
  // The type byte 2 of row `row`, after a gap of `gap` zeros.
  void putTypeByteUp(std::uint64_t gap, std::uint64_t row);

  const DrawingCode& code_;
  deflate_format::BitWriter writer_;
  std::uint64_t rowBytes_;  // filter byte and pixels
  std::size_t rowRoom_;     // bytes that the codes of one row can take
  const DrawingRunCodes& runCodes_;
  // The sum of the Up filter's type bytes, and that of each one's value
  // times its place in the data, modulo Adler-32's base.
  std::uint64_t typeSum_ = 0;
  std::uint64_t typeWeighted_ = 0;
};

// The rows of a drawing deflater's stream, one after the other: for each,
// the row's runs of black pixels from left to right, or sameRow() for a row
// the same as the one above; then endRow(); or endRows(n), which ends it
// with the n - 1 rows of zeros after it.
//
// It holds the stream's state while rows are added, so that it stays in
// registers: a byte stored to the output could be any object to the
// compiler, so state inside the deflater would be read again from memory
// after every code. Hence too its calls work on a copy of the writer's
// cursor, and hand it back around the rare writes done out of line.
class DrawingDeflater::Rows {
 public:
  // Pixels [begin, end) of the row are black. Runs come from left to
  // right, with at least one other pixel between two; the other pixels
  // are zeros.
  void operator()(int begin, int end) {
    const auto x = static_cast<std::uint64_t>(begin);
    const auto n = static_cast<std::uint64_t>(end - begin);
    // The gap's last code, ending in the run's first 0xFF.
    const std::uint64_t last = gapThen(gapBase_ + 4 * x + 4, codes_->ff);
    if (n == 1) [[likely]] {
      bits_.put(last);
      adler_.add(x);
    } else {
      if (n <= kPixelsAtOnce) [[likely]] {
        // The copies' code fits in one write with the gap's last one.
        bits_.put(deflate_format::join(last, codes_->pixelCopies[4 * (n - 1)]));
      } else {
        bits_.put(last);
        deflater_->writer_.moveTo(bits_);
        deflater_->putPixelCopies(n);
        takeCursor();
      }
      adler_.add(x, n);
    }
    gapBase_ = ~(4 * (x + n));  // -(4 (x + n) + 1): the bytes of the row up to here
  }

  // The row being added is the same as the row above: under the Up
  // filter, its type byte 2 and zeros. It takes no runs. Written out of
  // line, as the other rare writes are.
  void sameRow() {
    deflater_->writer_.moveTo(bits_);
    deflater_->putTypeByteUp(gapBase_, adler_.rows());
    takeCursor();
    gapBase_ = ~std::uint64_t{0};  // the zeros before place 1 and on
  }

  // Ends the row being added and the n - 1 rows of zeros after it.
  void endRows(std::uint64_t n) {
    adler_.endRow();
    adler_.skipRows(n - 1);
    gapBase_ += n * rowBytes_;
    makeRowRoom();
  }
  void endRow() { endRows(1); }

 private:
  friend class DrawingDeflater;
  // The longest gap that one literal zero and one match send.
  static constexpr std::uint64_t kShortGap = deflate_format::kMaxMatch + 1;
  // The most pixels whose copies one match sends.
  static constexpr std::uint64_t kPixelsAtOnce = deflate_format::kMaxMatch / 4 + 1;

  explicit Rows(DrawingDeflater& deflater) noexcept
      : deflater_(&deflater),
        bits_(deflater.writer_.cursor()),
        limit_(deflater.writer_.limit()),
        codes_(&deflater.runCodes_),
        rowBytes_(deflater.rowBytes_),
        rowRoom_(deflater.rowRoom_),
        adler_(0xFF, rowBytes_, 4, 4) {  // a pixel's 0xFF is its 4th byte, after the filter byte
    makeRowRoom();
  }

  // Writes all but the last code of a gap of `gap` zeros and the byte after
  // it, and returns that last one.
  std::uint64_t gapThen(std::uint64_t gap, const DrawingRunCodes::GapThen& then) {
    if (gap <= kShortGap) [[likely]]
      return then.shortGap[gap];
    // A literal zero, then the other zeros as matches 1 back: longest ones
    // and a tail. The first run of a row usually has such a gap.
    const std::uint64_t zeros = gap - 1;
    const std::uint64_t longest = deflate_format::splitIntoMatches(zeros).longest;
    if (longest < codes_->longestInOneWrite) [[likely]] {
      bits_.put(codes_->zeroThenLongest[longest]);
    } else {
      deflater_->writer_.moveTo(bits_);
      deflater_->putZeroThenLongest(longest, gap);
      takeCursor();
    }
    return then.tail[zeros % deflate_format::kMaxMatch];
  }

  // Room for a whole row at once, so that its runs check none.
  void makeRowRoom() {
    if (static_cast<std::size_t>(limit_ - bits_.at) < rowRoom_ + kWriteRoom) [[unlikely]] {
      deflater_->writer_.moveTo(bits_);
      deflater_->writer_.reserve(rowRoom_);
      takeCursor();
    }
  }

  void takeCursor() noexcept {
    bits_ = deflater_->writer_.cursor();
    limit_ = deflater_->writer_.limit();
  }

  DrawingDeflater* deflater_;
  deflate_format::BitCursor bits_;
  const unsigned char* limit_;  // the end of the writer's room
  const DrawingRunCodes* codes_;
  std::uint64_t rowBytes_;
  std::size_t rowRoom_;
  // A pixel at column x of the row being added has gapBase_ + 4x + 4 zeros
  // before its last byte (mod 2^64: after a run in the row, it is negative).
  std::uint64_t gapBase_ = 0;
  SparseAdler32 adler_;  // the 0xFF bytes
};

inline DrawingDeflater::Rows DrawingDeflater::rows() noexcept { return Rows(*this); }

}  // namespace raster
