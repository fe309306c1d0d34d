#include "raster/drawing_deflate.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace raster {
using namespace deflate_format;

namespace {

// The distance of a pixel's copy, and its symbol.
constexpr int kPixelBytes = 4;
constexpr int kPixelDistanceSymbol = distanceCode(kPixelBytes).symbol;

}  // namespace

// The drawing deflater's code lengths. They were fitted to the symbol
// counts of a few snowflakes and the triangle: a Huffman code of at most 15
// bits over those counts (the literals 0, 0xFF and the Up filter's type byte
// 2, the lengths), every length symbol counted once at least so that any gap
// or run can be sent, the end of block and the type byte once. Then pairs of
// lengths were moved a bit at a time, the code kept complete, to shorten the
// block header (the same in every picture) and to keep the triangle and the
// flake of level 8 no larger than before the Up filter's rows (the flake of
// level 0, segment 3, nearly all header and zeros, is one byte larger); the
// data then costs 0.22% more than the plain fit. Only two distances occur,
// 1 for zeros and 4 for a pixel, one bit each.
//
// tests/raster/drawing_code_test.cpp fits a code again, the same way, to the
// program's pictures as they are today (the triangle and snowflakes of level
// 0 to 6), counting the symbols in their streams, and checks that these
// lengths cost at most 1% more than that code (0.22% when last fitted,
// 0.23% once gaps went in their cheapest pieces);
// when it fails it prints the lengths that fit now. Changing them changes
// every picture's bytes, not what a decoder draws.
const DrawingCodeLengths& drawingCodeLengths() {
  static const DrawingCodeLengths lengths = [] {
    // Lengths 3, 4, 5, ... 258: symbols 257 to 285.
    constexpr std::array<std::uint8_t, 29> kLengthSymbols = {
        11, 4, 14, 5, 13, 6, 14, 7, 9, 8, 8, 6, 8, 8, 8, 8, 8, 8, 7, 7, 7, 7, 7, 7, 7, 6, 7, 8, 1};
    DrawingCodeLengths l;
    l.litLen[0] = 3;
    l.litLen[0xFF] = 3;
    l.litLen[2] = 10;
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
  // What follows the longest matches of a run of n longest ones and r more
  // bytes, by r: the r bytes (258 + r when splitIntoMatches takes one of
  // the longest back, for r of 1 or 2) in the fewest bits the code allows,
  // as matches and, where the copied byte has a literal code, literals. A
  // length with a long code often goes cheaper in pieces: 5 zeros as a
  // match of 4 and a literal, 8 bits against 15.
  std::array<std::uint64_t, kMaxMatch> tail{};
  // As many longest matches as one write holds, and their number.
  std::uint64_t longestPacked = code(0, 0);
  std::uint64_t longestPerWrite = 0;
  int longestBits = 0;
  // A word of longest matches' codes end to end, when they fill it.
  std::uint64_t longestWord = 0;

  // `literal` is the code of the byte copied, or code(0, 0) when it has
  // none to use.
  MatchCodes(const std::array<std::uint16_t, kLiteralCodes>& litCode,
             const std::array<std::uint8_t, kLiteralCodes>& litLen, std::uint64_t distance,
             std::uint64_t literal) {
    byLength.fill(code(0, 0));  // none for lengths below kMinMatch
    for (int len = kMinMatch; len <= kMaxMatch; ++len) {
      const SymbolCode lc = lengthCode(len);
      byLength[len] =
          append(append(code(litCode[lc.symbol], litLen[lc.symbol]), code(lc.extra, lc.extraBits)),
                 distance);
    }
    // cheapest[n]: n bytes in the fewest bits, each step a literal or a
    // match (shortest-path order: a piece's bytes before it are done).
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    std::array<std::uint64_t, kMaxMatch + kMinMatch> cheapest;
    cheapest.fill(kNone);
    cheapest[0] = code(0, 0);
    // Only what one write holds: longer pieces are never the cheapest.
    auto then = [](std::uint64_t a, std::uint64_t b) {
      return a == kNone || codeBits(a) + codeBits(b) > kMaxCodeBits ? kNone : append(a, b);
    };
    for (std::size_t n = 1; n < cheapest.size(); ++n) {
      if (literal != code(0, 0)) cheapest[n] = then(cheapest[n - 1], literal);
      for (std::size_t len = kMinMatch; len <= std::min<std::size_t>(n, kMaxMatch); ++len) {
        const std::uint64_t c = then(cheapest[n - len], byLength[len]);
        if (c != kNone && (cheapest[n] == kNone || codeBits(c) < codeBits(cheapest[n]))) {
          cheapest[n] = c;
        }
      }
    }
    for (int rest = 0; rest < kMaxMatch; ++rest) {
      int bytes = 0;  // what the tail of splitIntoMatches covers
      for (const int len : splitIntoMatches(kMaxMatch + rest).tail) bytes += len;
      tail[rest] = cheapest[static_cast<std::size_t>(bytes)];
    }
    longestBits = codeBits(byLength[kMaxMatch]);
    longestPerWrite = std::uint64_t(kMaxCodeBits / longestBits);
    if (64 % longestBits == 0) {  // else unused
      for (int at = 0; at < 64; at += longestBits) {
        longestWord |= (byLength[kMaxMatch] ^ std::uint64_t{1} << longestBits) << at;
      }
    }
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

  // Writes `count` longest matches at the cursor. When a match's code
  // divides a word, as the two bits of the zeros' do, many go as whole
  // words of the repeated code, the same word each but the first, which
  // takes the bits kept: a blank stretch of rows costs a store a word.
  void putLongest(BitCursor& bits, std::uint64_t count) const {
    if (64 % longestBits != 0 || count < 64) {
      forEachLongestWrite(count, [&bits](std::uint64_t c) { bits.put(c); });
      return;
    }
    const std::uint64_t used = bits.used;
    const std::uint64_t word = std::rotl(longestWord, static_cast<int>(used));
    const std::uint64_t first = (bits.acc ^ std::uint64_t{1} << used) | longestWord << used;
    std::memcpy(bits.at, &first, 8);
    const std::uint64_t total = used + count * std::uint64_t(longestBits);  // bits from bits.at
    for (std::uint64_t k = 1; k < (total + 63) / 64; ++k) std::memcpy(bits.at + 8 * k, &word, 8);
    bits.at += total / 8;
    bits.used = total % 8;
    // The last byte's bits, in a word past the first, since count >= 64.
    const std::uint64_t last = word >> (total / 8 * 8 % 64) & ((std::uint64_t{1} << bits.used) - 1);
    bits.acc = last | std::uint64_t{1} << bits.used;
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
  // The zlib header, 78 9C: deflate with a 32 KiB window, the default
  // level, and a check that makes it a multiple of 31; then the block
  // header. Its whole bytes, and the bits after them as a cursor keeps them.
  std::vector<unsigned char> start;
  BitCursor startBits{nullptr};
  std::uint64_t literalZero, literalFF, literalTwo, endOfBlock;
  MatchCodes zeros;   // copies of the byte before
  MatchCodes pixels;  // copies of the pixel before
  // A gap of zeros after a non-zero byte (or at the start) is a literal
  // zero for the matches to copy, then the other zeros as matches 1 back
  // and literals, in the fewest bits (MatchCodes::tail); the codes of gaps
  // then 0xFF, and of a pixel's copies, are in `run`.
  DrawingRunCodes run;

  DrawingCode(const std::array<std::uint8_t, kLiteralCodes>& litLen,
              const std::array<std::uint8_t, kDistanceCodes>& distLen,
              const std::array<std::uint16_t, kLiteralCodes>& litCode,
              const std::array<std::uint16_t, kDistanceCodes>& distCode)
      : header(dynamicBlockHeader(litLen, distLen)),
        literalZero(code(litCode[0], litLen[0])),
        literalFF(code(litCode[0xFF], litLen[0xFF])),
        literalTwo(code(litCode[2], litLen[2])),
        endOfBlock(code(litCode[kEndOfBlock], litLen[kEndOfBlock])),
        zeros(litCode, litLen, code(distCode[0], distLen[0]), literalZero),
        pixels(litCode, litLen, code(distCode[kPixelDistanceSymbol], distLen[kPixelDistanceSymbol]),
               code(0, 0)) {
    auto fill = [&](DrawingRunCodes::GapThen& then, std::uint64_t byte) {
      for (std::uint64_t gap = 0; gap < then.shortGap.size(); ++gap) {
        std::uint64_t c = code(0, 0);
        forEachGapWrite(gap, [&](std::uint64_t piece) { c = append(c, piece); });
        then.shortGap[gap] = append(c, byte);
      }
      for (int rest = 0; rest < kMaxMatch; ++rest) then.tail[rest] = append(zeros.tail[rest], byte);
    };
    fill(run.ff, literalFF);
    run.pixelCopies = pixels.byLength;
    auto& longest = run.zeroThenLongest;
    longest[0] = literalZero;
    std::size_t& inUse = run.longestInOneWrite;
    for (inUse = 1;
         inUse < longest.size() && codeBits(longest[inUse - 1]) + zeros.longestBits <= kMaxCodeBits;
         ++inUse) {
      longest[inUse] = append(longest[inUse - 1], zeros.byLength[kMaxMatch]);
    }
    int copies = 0, tail = 0;
    for (const std::uint64_t c : run.ff.shortGap)
      shortRunBits = std::max(shortRunBits, codeBits(c));
    for (const std::uint64_t c : run.ff.tail) tail = std::max(tail, codeBits(c));
    for (const std::uint64_t c : run.pixelCopies) copies = std::max(copies, codeBits(c));
    // A run's copies are joined to the code before them in one write.
    if (std::max(shortRunBits, tail) + copies > kMaxCodeBits) std::abort();
    shortRunBits += copies;
    longGapBits = tail + codeBits(run.zeroThenLongest[run.longestInOneWrite - 1]);

    BitWriter writer(2 + header.size() * BitWriter::kWriteRoom);
    BitCursor bits = writer.cursor();
    const unsigned char* const first = bits.at;
    bits.put(code(0x9c78, 16));
    for (const std::uint64_t piece : header) bits.put(piece);
    start.assign(first, static_cast<const unsigned char*>(bits.at));
    startBits = bits;
  }

  // The most bits of a run of pixels with a gap of at most kMaxMatch + 1,
  // and the most a longer gap can add when one write of longest matches
  // holds it.
  int shortRunBits = 0;
  int longGapBits = 0;

  // Bytes that the codes of a row of `width` pixels can take when every
  // gap is sent in at most two writes. A row has at most (width + 1) / 2
  // runs, or the Up filter's type byte alone; a gap longer than kMaxMatch +
  // 1 takes that many bytes of the row, but for the row's first, which may
  // begin in a row above.
  std::size_t rowRoom(std::uint64_t width) const {
    const std::uint64_t runs = (width + 1) / 2;
    const std::uint64_t longGaps = 1 + (4 * width + 1) / (kMaxMatch + 2);
    const std::uint64_t bits =
        runs * std::uint64_t(shortRunBits) + longGaps * std::uint64_t(longGapBits);
    return static_cast<std::size_t>((bits + 7) / 8 + 1);
  }

  // Writes a gap of `gap` zeros at the cursor, as forEachGapWrite cuts it.
  void putGap(BitCursor& bits, std::uint64_t gap) const {
    if (!gap) return;
    bits.put(literalZero);
    if (gap - 1 >= kMinMatch) {
      zeros.putLongest(bits, splitIntoMatches(gap - 1).longest);
      bits.put(zeros.tail[(gap - 1) % kMaxMatch]);
    } else {
      for (std::uint64_t i = 1; i < gap; ++i) bits.put(literalZero);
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
// takes 4.7 kB); more is made as it is needed.
constexpr std::size_t kFirstRoom = 8192;

}  // namespace

DrawingDeflater::DrawingDeflater(std::uint32_t width)
    : code_(drawingCode()),
      writer_(2 + code_.header.size() * kWriteRoom + kFirstRoom),
      rowBytes_(1 + 4 * std::uint64_t{width}),
      rowRoom_(code_.rowRoom(width)),
      runCodes_(code_.run) {
  // The stream's start, the same for every picture, as made once. Here and
  // below the writes go through a local cursor, which stays in registers
  // while the bytes are stored.
  BitCursor bits = writer_.cursor();
  std::memcpy(bits.at, code_.start.data(), code_.start.size());
  bits.at += code_.start.size();
  bits.acc = code_.startBits.acc;
  bits.used = code_.startBits.used;
  writer_.moveTo(bits);
}

void DrawingDeflater::putZeroThenLongest(std::uint64_t longest, std::uint64_t gap) {
  writer_.reserve(code_.zeros.room(gap) + rowRoom_);
  BitCursor bits = writer_.cursor();
  bits.put(code_.literalZero);
  code_.zeros.putLongest(bits, longest);
  writer_.moveTo(bits);
}

void DrawingDeflater::putPixelCopies(std::uint64_t n) {
  const std::uint64_t copies = 4 * (n - 1);
  writer_.reserve(code_.pixels.room(copies) + rowRoom_);
  BitCursor bits = writer_.cursor();
  code_.pixels.forEachWrite(copies, [&bits](std::uint64_t c) { bits.put(c); });
  writer_.moveTo(bits);
}

void DrawingDeflater::putTypeByteUp(std::uint64_t gap, std::uint64_t row) {
  writer_.reserve(code_.zeros.room(gap) + kWriteRoom + rowRoom_);
  BitCursor bits = writer_.cursor();
  code_.putGap(bits, gap);
  bits.put(code_.literalTwo);
  writer_.moveTo(bits);
  constexpr std::uint64_t kBase = SparseAdler32::kBase;
  typeSum_ = (typeSum_ + 2) % kBase;
  typeWeighted_ = (typeWeighted_ + 2 * (row % kBase * (rowBytes_ % kBase) % kBase)) % kBase;
}

std::string_view DrawingDeflater::finish(Rows rows) {
  writer_.moveTo(rows.bits_);
  const std::uint64_t zeros = rows.gapBase_;  // after the last row
  writer_.reserve(code_.zeros.room(zeros) + kWriteRoom);
  BitCursor bits = writer_.cursor();
  code_.putGap(bits, zeros);
  bits.put(code_.endOfBlock);
  writer_.moveTo(bits);
  const std::uint32_t adler = rows.adler_.value(typeSum_, typeWeighted_);
  char trailer[4];  // the Adler-32, most significant byte first
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>(adler >> (24 - 8 * i));
  return writer_.finish({trailer, sizeof trailer});
}

}  // namespace raster
