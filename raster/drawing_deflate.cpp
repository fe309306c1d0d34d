#include "raster/drawing_deflate.hpp"

#include <vector>

namespace raster {
using namespace deflate_format;

namespace {

// The distance of a pixel's copy, and its symbol.
constexpr int kPixelBytes = 4;
constexpr int kPixelDistanceSymbol = distanceCode(kPixelBytes).symbol;

}  // namespace

// The drawing deflater's code lengths. They were fitted once, when the
// deflater was written, to the symbol counts of a few snowflakes and the
// triangle: a Huffman code of at most 15 bits over those counts (the
// literals 0 and 0xFF, the lengths), every length symbol counted once at
// least so that any gap or run can be sent, and the end of block once. Only
// two distances occur, 1 for zeros and 4 for a pixel, one bit each.
//
// tests/raster/drawing_code_test.cpp fits a code again, the same way, to the
// program's pictures as they are today (the triangle and snowflakes of level
// 0 to 6), counting the symbols in their streams, and checks that these
// lengths cost at most 1% more than that code (0.35% when last fitted);
// when it fails it prints the lengths that fit now. Changing them changes
// every picture's bytes, not what a decoder draws.
const DrawingCodeLengths& drawingCodeLengths() {
  static const DrawingCodeLengths lengths = [] {
    // Lengths 3, 4, 5, ... 258: symbols 257 to 285.
    constexpr std::array<std::uint8_t, 29> kLengthSymbols = {
        10, 4, 12, 5, 12, 6, 12, 6, 8, 7, 8, 7, 8, 8, 9, 8, 7, 8, 7, 7, 8, 8, 7, 8, 7, 6, 7, 7, 1};
    DrawingCodeLengths l;
    l.litLen[0] = 3;
    l.litLen[0xFF] = 3;
    l.litLen[kEndOfBlock] = 12;
    std::copy(kLengthSymbols.begin(), kLengthSymbols.end(), l.litLen.begin() + 257);
    l.distLen[distanceCode(1).symbol] = 1;  // zeros
    l.distLen[kPixelDistanceSymbol] = 1;    // a pixel back
    return l;
  }();
  return lengths;
}

namespace {

// The codes of matches at one distance.
struct MatchCodes {
  std::array<std::uint64_t, kMaxMatch + 1> byLength{};
  // The matches after the longest ones in a run of n longest ones and r
  // more bytes, by r.
  std::array<std::uint64_t, kMaxMatch> tail{};
  // As many longest matches as one write holds, and their number.
  std::uint64_t longestPacked = 0;
  std::uint64_t longestPerWrite = 0;
  int longestBits = 0;

  MatchCodes(const std::array<std::uint16_t, kLiteralCodes>& litCode,
             const std::array<std::uint8_t, kLiteralCodes>& litLen, std::uint64_t distance) {
    for (int len = kMinMatch; len <= kMaxMatch; ++len) {
      const SymbolCode lc = lengthCode(len);
      byLength[len] =
          append(append(code(litCode[lc.symbol], litLen[lc.symbol]), code(lc.extra, lc.extraBits)),
                 distance);
    }
    for (int rest = 0; rest < kMaxMatch; ++rest) {
      tail[rest] = code(0, 0);
      for (const int len : splitIntoMatches(kMaxMatch + rest).tail) {
        if (len) tail[rest] = append(tail[rest], byLength[len]);
      }
    }
    longestBits = codeBits(byLength[kMaxMatch]);
    longestPerWrite = std::uint64_t(kLengthShift / longestBits);
    for (std::uint64_t i = 0; i < longestPerWrite; ++i) {
      longestPacked = append(longestPacked, byLength[kMaxMatch]);
    }
  }

  // Calls put(code) for each write of `count` longest matches.
  template <typename Put>
  void forEachLongestWrite(std::uint64_t count, Put&& put) const {
    for (; count >= longestPerWrite; count -= longestPerWrite) put(longestPacked);
    if (count) put(firstCodes(longestPacked, longestBits, count));
  }

  // Calls put(code) for each write of a run of `length` >= 3 bytes.
  template <typename Put>
  void forEachWrite(std::uint64_t length, Put&& put) const {
    forEachLongestWrite(splitIntoMatches(length).longest, put);
    put(tail[length % kMaxMatch]);
  }

  // Bytes that the writes of a run of `length` take, with room to spare.
  std::size_t room(std::uint64_t length) const {
    return static_cast<std::size_t>(length / kMaxMatch * std::uint64_t(longestBits) / 8) +
           3 * BitWriter::kWriteRoom;
  }
};

}  // namespace

// Every code of the drawing deflater as a ready value, and the block header
// that describes them. Made once.
struct DrawingCode {
  std::vector<std::uint64_t> header;
  std::uint64_t literalZero, literalFF, endOfBlock;
  MatchCodes zeros;   // copies of the byte before
  MatchCodes pixels;  // copies of the pixel before
  // A gap of zeros after a non-zero byte (or at the start) is a literal
  // zero for the matches to copy, then the other zeros as matches 1 back,
  // or as literals when they are too few for a match. The codes of a gap
  // of n <= kMaxMatch + 1, then 0xFF, by n:
  std::array<std::uint64_t, kMaxMatch + 2> gapThenFF{};
  // A longer one in two writes: a literal zero and n longest matches, by n
  // while they fit one write; then the tail of the matches and 0xFF, by the
  // bytes past the longest matches.
  std::vector<std::uint64_t> zeroThenLongest;
  std::array<std::uint64_t, kMaxMatch> tailThenFF{};

  DrawingCode(const std::array<std::uint8_t, kLiteralCodes>& litLen,
              const std::array<std::uint8_t, kDistanceCodes>& distLen,
              const std::array<std::uint16_t, kLiteralCodes>& litCode,
              const std::array<std::uint16_t, kDistanceCodes>& distCode)
      : header(dynamicBlockHeader(litLen, distLen)),
        literalZero(code(litCode[0], litLen[0])),
        literalFF(code(litCode[0xFF], litLen[0xFF])),
        endOfBlock(code(litCode[kEndOfBlock], litLen[kEndOfBlock])),
        zeros(litCode, litLen, code(distCode[0], distLen[0])),
        pixels(litCode, litLen,
               code(distCode[kPixelDistanceSymbol], distLen[kPixelDistanceSymbol])) {
    for (std::uint64_t gap = 0; gap < gapThenFF.size(); ++gap) {
      std::uint64_t c = code(0, 0);
      forEachGapWrite(gap, [&](std::uint64_t piece) { c = append(c, piece); });
      gapThenFF[gap] = append(c, literalFF);
    }
    zeroThenLongest.push_back(literalZero);
    while (codeBits(zeroThenLongest.back()) + zeros.longestBits <= kLengthShift) {
      zeroThenLongest.push_back(append(zeroThenLongest.back(), zeros.byLength[kMaxMatch]));
    }
    for (int rest = 0; rest < kMaxMatch; ++rest) {
      tailThenFF[rest] = append(zeros.tail[rest], literalFF);
    }
  }

  // Calls put(code) for each write of a gap of `gap` zeros.
  template <typename Put>
  void forEachGapWrite(std::uint64_t gap, Put&& put) const {
    if (!gap) return;
    put(literalZero);
    if (gap - 1 >= kMinMatch) {
      zeros.forEachWrite(gap - 1, put);
    } else {
      for (std::uint64_t i = 1; i < gap; ++i) put(literalZero);
    }
  }
};

namespace {

const DrawingCode& drawingCode() {
  static const DrawingCode c = [] {
    const DrawingCodeLengths& l = drawingCodeLengths();
    return DrawingCode(l.litLen, l.distLen, canonicalCodes(l.litLen), canonicalCodes(l.distLen));
  }();
  return c;
}

// Room for a typical drawing's stream from the start (a level-4 snowflake
// takes 4.8 kB); more is made as it is needed.
constexpr std::size_t kFirstRoom = 8192;

}  // namespace

DrawingDeflater::DrawingDeflater(std::string& out)
    : out_(out),
      code_(drawingCode()),
      writer_(out, 2 + code_.header.size() * kWriteRoom + kFirstRoom),
      gapThenFF_(code_.gapThenFF.data()),
      pixelCopies_(code_.pixels.byLength.data()) {
  // The zlib header, 78 9C: deflate with a 32 KiB window, the default
  // level, and a check that makes it a multiple of 31.
  writer_.put(code(0x9c78, 16));
  for (const std::uint64_t piece : code_.header) writer_.put(piece);
}

void DrawingDeflater::addBlackPixelsAtLength(std::uint64_t n) {
  // A long gap, many pixels, or the stream's room running out.
  auto put = [this](std::uint64_t c) { writer_.put(c); };
  const std::uint64_t gap = pendingZeros_ + 3;
  if (gap < code_.gapThenFF.size()) {
    writer_.reserve(kWriteRoom);
    put(gapThenFF_[gap]);
  } else {
    const std::uint64_t longest = splitIntoMatches(gap - 1).longest;
    if (longest < code_.zeroThenLongest.size()) [[likely]] {
      writer_.reserve(2 * kWriteRoom);
      put(code_.zeroThenLongest[longest]);
    } else {
      writer_.reserve(code_.zeros.room(gap) + kWriteRoom);
      put(code_.literalZero);
      code_.zeros.forEachLongestWrite(longest, put);
    }
    put(code_.tailThenFF[(gap - 1) % kMaxMatch]);
  }
  const std::uint64_t copies = 4 * (n - 1);
  if (n <= kPixelsAtOnce) {
    writer_.reserve(kWriteRoom);
    if (n > 1) put(pixelCopies_[copies]);
  } else {
    writer_.reserve(code_.pixels.room(copies));
    code_.pixels.forEachWrite(copies, put);
  }
  adler_.add(0xFF, size_ + gap, 4, n);
  pendingZeros_ = 0;
  size_ += gap + 1 + copies;
}

void DrawingDeflater::finish() {
  writer_.reserve(code_.zeros.room(pendingZeros_) + kWriteRoom);
  code_.forEachGapWrite(pendingZeros_, [this](std::uint64_t c) { writer_.put(c); });
  size_ += pendingZeros_;
  writer_.put(code_.endOfBlock);
  writer_.finish();
  const std::uint32_t adler = adler_.value(size_);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<char>(adler >> shift));
  }
}

}  // namespace raster
