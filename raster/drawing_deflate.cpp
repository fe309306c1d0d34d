#include "raster/drawing_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace raster {
using namespace deflate_format;

// The code of DrawingDeflater: lengths fitted to the counts of a few
// snowflakes and a triangle, with every length symbol kept (count 1 at
// least) so that any gap or run can be sent. Made once: every code as a
// ready value, and the block header that describes them.
struct DrawingCode {
  std::uint64_t lit0 = 0, litFF = 0, endOfBlock = 0;
  std::array<std::uint64_t, kMaxMatch + 2> gapThenFF{};   // n zeros, then 0xFF
  std::array<std::uint64_t, kMaxMatch + 1> zeroMatch{};   // n zeros at distance 1
  std::array<std::uint64_t, kMaxMatch + 1> pixelMatch{};  // n bytes at distance 4
  std::vector<std::uint64_t> header;                      // the block header, in pieces
  // As many longest matches of zeros as fit one write, and their number.
  std::uint64_t longestZeros = 0;
  std::uint64_t longestZerosPerWrite = 0;
  // A long gap of zeros then 0xFF, in two writes: a literal zero and n
  // longest matches (as many as fit), then the rest of the zeros, n modulo
  // 258, and 0xFF. A rest of 1 or 2 takes one longest match from the first
  // part and sends two shorter matches instead.
  std::vector<std::uint64_t> zeroThenLongest;
  std::array<std::uint64_t, kMaxMatch> restThenFF{};

  DrawingCode() {
    // Counts per length symbol 257..285, for lengths 3, 4, 5, ..., 258.
    constexpr std::array<std::uint64_t, 29> kLengthCounts = {
        7,  453, 1,  222, 2,  101, 1,  88, 32, 61, 23, 87, 40, 28,  15,
        33, 60,  37, 54,  69, 36,  46, 61, 41, 60, 90, 69, 49, 5834};
    std::array<std::uint64_t, kLiteralCodes> litFreq{};
    litFreq[0] = 1260;
    litFreq[0xFF] = 1260;
    litFreq[kEndOfBlock] = 1;
    for (int i = 0; i < 29; ++i) litFreq[257 + i] = kLengthCounts[i];
    std::array<std::uint64_t, kDistanceCodes> distFreq{};
    distFreq[0] = 1;                       // distance 1: zeros
    distFreq[distanceCode(4).symbol] = 1;  // a pixel back
    const auto litLen = huffmanLengths(litFreq, kMaxBits);
    const auto distLen = huffmanLengths(distFreq, kMaxBits);
    const auto litCode = canonicalCodes(litLen);
    const auto distCode = canonicalCodes(distLen);
    header = dynamicBlockHeader(litLen, distLen);

    lit0 = code(litCode[0], litLen[0]);
    litFF = code(litCode[0xFF], litLen[0xFF]);
    endOfBlock = code(litCode[kEndOfBlock], litLen[kEndOfBlock]);
    const int back = distanceCode(4).symbol;
    for (int len = kMinMatch; len <= kMaxMatch; ++len) {
      const LengthCode& lc = kLengthCodes[len];
      const std::uint64_t length =
          append(code(litCode[lc.symbol], litLen[lc.symbol]), code(lc.extra, lc.extraBits));
      zeroMatch[len] = append(length, code(distCode[0], distLen[0]));
      pixelMatch[len] = append(length, code(distCode[back], distLen[back]));
    }
    const std::uint64_t longest = zeroMatch[kMaxMatch];
    const int bits = static_cast<int>(longest >> kLengthShift);
    longestZerosPerWrite = std::uint64_t(56 / bits);
    for (std::uint64_t i = 0; i < longestZerosPerWrite; ++i) {
      longestZeros = append(longestZeros, longest);
    }
    for (std::uint64_t n = 0; (lit0 >> kLengthShift) + n * bits <= 56; ++n) {
      zeroThenLongest.push_back(n ? append(zeroThenLongest.back(), longest) : lit0);
    }
    restThenFF[0] = litFF;
    for (int rest = 1; rest < kMaxMatch; ++rest) {
      restThenFF[rest] =
          rest < kMinMatch
              ? append(append(zeroMatch[kMaxMatch + rest - kMinMatch], zeroMatch[kMinMatch]), litFF)
              : append(zeroMatch[rest], litFF);
    }
    for (int gap = 0; gap <= kMaxMatch + 1; ++gap) {
      std::uint64_t zeros = code(0, 0);
      if (gap < 1 + kMinMatch) {
        for (int i = 0; i < gap; ++i) zeros = append(zeros, lit0);
      } else {
        zeros = append(lit0, zeroMatch[gap - 1]);
      }
      gapThenFF[gap] = append(zeros, litFF);
    }
  }
};

namespace {

const DrawingCode& drawingCode() {
  static const DrawingCode c;
  return c;
}

}  // namespace

DrawingDeflater::DrawingDeflater(std::string& out) : out_(out) {
  static_assert(std::endian::native == std::endian::little, "put() stores words as they are");
  const DrawingCode& c = drawingCode();
  code_ = &c;
  gapThenFF_ = c.gapThenFF.data();
  pixelMatch_ = c.pixelMatch.data();
  const std::size_t start = out_.size();
  // Room for a typical drawing's stream (a level-4 snowflake takes 4.8 kB);
  // more is made as it is needed.
  out_.resize(start + 2 + c.header.size() * kCodeBytes + 8192);
  at_ = reinterpret_cast<unsigned char*>(out_.data()) + start;
  limit_ = reinterpret_cast<unsigned char*>(out_.data()) + out_.size();
  *at_++ = 0x78;  // deflate, 32 KiB window
  *at_++ = 0x9c;  // default level; makes the header a multiple of 31
  for (const std::uint64_t piece : c.header) put(piece);
}

void DrawingDeflater::reserve(std::size_t bytes) {
  auto* base = reinterpret_cast<unsigned char*>(out_.data());
  if (std::size_t(limit_ - at_) >= bytes + kCodeBytes) return;
  const std::size_t at = static_cast<std::size_t>(at_ - base);
  out_.resize(std::max(2 * out_.size(), at + bytes + kCodeBytes));
  base = reinterpret_cast<unsigned char*>(out_.data());
  at_ = base + at;
  limit_ = base + out_.size();
}

void DrawingDeflater::reduceAdler() noexcept {
  adlerSum_ %= kAdlerBase;
  adlerWeighted_ %= kAdlerBase;
}

void DrawingDeflater::putMatches(std::uint64_t length, const std::uint64_t* codes) {
  // Every code has a bit at least, so a longest match takes a write of its
  // own at most.
  reserve((length / kMaxMatch + 3) * kCodeBytes);
  forEachMatch(length, [&](int len, std::uint64_t count) {
    // As many copies of the code per write as fit.
    const std::uint64_t c = codes[len];
    const int bits = static_cast<int>(c >> kLengthShift);
    const auto perWord = static_cast<std::uint64_t>(56 / bits);
    const std::uint64_t copies = std::min(count, perWord);
    std::uint64_t word = 0;
    for (std::uint64_t i = 0; i < copies; ++i) word |= (c & kCodeMask) << (i * bits);
    for (; count >= perWord; count -= perWord) put(code(word, static_cast<int>(perWord) * bits));
    if (count) {
      const int rest = static_cast<int>(count) * bits;
      put(code(word & ((std::uint64_t{1} << rest) - 1), rest));
    }
  });
}

std::size_t DrawingDeflater::zeroMatchRoom(std::uint64_t length) const noexcept {
  // No more longest matches than length / 256, packed into whole bytes and a
  // partial one, then at most two matches of the tail.
  const auto bits = static_cast<std::size_t>(code_->zeroMatch[kMaxMatch] >> kLengthShift);
  return (length >> 8) * bits / 8 + 4 * kCodeBytes;
}

void DrawingDeflater::putLongestZeros(std::uint64_t count) noexcept {
  const DrawingCode& c = *code_;
  for (; count >= c.longestZerosPerWrite; count -= c.longestZerosPerWrite) put(c.longestZeros);
  if (count) {
    const int bits = static_cast<int>(c.zeroMatch[kMaxMatch] >> kLengthShift) * int(count);
    put(code(c.longestZeros & ((std::uint64_t{1} << bits) - 1), bits));
  }
}

void DrawingDeflater::putZeroMatches(std::uint64_t length) noexcept {
  const DrawingCode& c = *code_;
  std::uint64_t longest = length / kMaxMatch;
  const int rest = static_cast<int>(length % kMaxMatch);
  if (rest > 0 && rest < kMinMatch) --longest;  // the last two matches shortened
  putLongestZeros(longest);
  if (rest >= kMinMatch) {
    put(c.zeroMatch[rest]);
  } else if (rest > 0) {
    put(c.zeroMatch[kMaxMatch + rest - kMinMatch]);
    put(c.zeroMatch[kMinMatch]);
  }
}

void DrawingDeflater::addFFAfterLongGap() {
  const DrawingCode& c = *code_;
  const std::uint64_t gap = pendingZeros_;
  pendingZeros_ = 0;
  if (gap <= kMaxGap) {  // here only for want of room
    reserve(kCodeBytes);
    put(c.gapThenFF[gap]);
  } else {
    // A literal zero, then matches for the other gap - 1 zeros.
    std::uint64_t longest = (gap - 1) / kMaxMatch;
    const auto rest = static_cast<std::size_t>((gap - 1) % kMaxMatch);
    if (rest > 0 && rest < kMinMatch) --longest;  // see restThenFF
    if (longest < c.zeroThenLongest.size()) [[likely]] {
      reserve(2 * kCodeBytes);
      put(c.zeroThenLongest[longest]);
    } else {
      reserve(zeroMatchRoom(gap) + 2 * kCodeBytes);
      put(c.lit0);
      putLongestZeros(longest);
    }
    put(c.restThenFF[rest]);
  }
  size_ += gap;
  adlerSum_ += 0xFF;
  adlerWeighted_ += size_ % kAdlerBase * 0xFF;
  ++size_;
  if (adlerWeighted_ > deflate_format::kAdlerLazyLimit) reduceAdler();
}

void DrawingDeflater::addManyBlackRepeats(std::uint64_t count) {
  if (!count) return;
  putMatches(4 * count, pixelMatch_);
  constexpr std::uint64_t m = kAdlerBase;
  const std::uint64_t pairs =
      count % 2 == 0 ? count / 2 % m * ((count - 1) % m) : count % m * ((count - 1) / 2 % m);
  reduceAdler();
  adlerSum_ += count % m * 0xFF;
  adlerWeighted_ += count % m * ((size_ % m + 3) * 0xFF % m) + 4 * 0xFF * (pairs % m);
  size_ += 4 * count;
}

void DrawingDeflater::finish() {
  const DrawingCode& c = *code_;
  if (std::uint64_t zeros = pendingZeros_) {
    reserve(zeroMatchRoom(zeros) + 3 * kCodeBytes);
    put(c.lit0);
    if (--zeros >= kMinMatch) {
      putZeroMatches(zeros);
    } else {
      for (; zeros; --zeros) put(c.lit0);
    }
    size_ += pendingZeros_;
    pendingZeros_ = 0;
  }
  reserve(kCodeBytes + 4);
  put(c.endOfBlock);
  if (used_) ++at_;  // the last partial byte, already stored
  at_ = putAdler32(at_, size_, adlerSum_, adlerWeighted_);
  out_.resize(static_cast<std::size_t>(at_ - reinterpret_cast<unsigned char*>(out_.data())));
}

}  // namespace raster
