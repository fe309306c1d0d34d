#include "raster/sparse_deflate.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace raster {
using namespace deflate_format;

namespace {

// The longest run one token holds: a whole number of longest matches, so
// that a longer run splits into tokens that each send only full matches but
// the last. It leaves the token's two top bits free.
constexpr std::uint64_t kMaxRunToken = kMaxMatch * std::uint64_t{4'000'000};
static_assert(kMaxRunToken < (std::uint64_t{1} << 30));

// Offsets times bytes stay far below 2^64 over this many bytes from reduced sums.
constexpr std::size_t kAdlerBlock = 4096;

}  // namespace

SparseDeflater::SparseDeflater(int period) : period_(period) {
  if (period < kMinMatch || period > kMaxMatch) std::abort();
  // Enough for a drawing of a few thousand pixels without growing; left
  // uninitialised, it costs no more than a smaller one.
  tokens_.capacity = 16384;
  tokens_.data = std::make_unique_for_overwrite<std::uint32_t[]>(tokens_.capacity);
}

void SparseDeflater::grow(std::size_t n) {
  const std::size_t capacity = std::max(2 * tokens_.capacity, tokens_.size + n);
  auto grown = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
  std::memcpy(grown.get(), tokens_.data.get(), tokens_.size * sizeof(std::uint32_t));
  tokens_.data = std::move(grown);
  tokens_.capacity = capacity;
}

// Zeros added later make no more tokens than there are of them, other bytes
// one each, and repeats no more than the zeros would.
std::size_t SparseDeflater::flushTokens() const noexcept {
  return static_cast<std::size_t>(pendingZeros_ / kMaxRunToken) + 4;
}

std::uint32_t* SparseDeflater::addRun(std::uint32_t* out, std::uint64_t length, bool repeat) {
  const std::uint32_t shortKind = repeat ? kRepeat : kZeroRun;
  if (length <= kMaxMatch) {  // the common case: one match
    *out++ = shortKind + static_cast<std::uint32_t>(length);
    ++tokenFreq_[shortKind + length];
    return out;
  }
  forEachMatch(length, [&](int len, std::uint64_t count) { tokenFreq_[shortKind + len] += count; });
  // The last token keeps more than a longest match, so that its tail of one
  // or two bytes can still be sent by shortening a match.
  const std::uint32_t longKind = kLong | (repeat ? kLongRepeat : 0);
  for (; length > kMaxRunToken + kMaxMatch; length -= kMaxRunToken) {
    *out++ = longKind | static_cast<std::uint32_t>(kMaxRunToken);
  }
  *out++ = longKind | static_cast<std::uint32_t>(length);
  return out;
}

std::uint32_t* SparseDeflater::flushZeros(std::uint32_t* out) {
  std::uint64_t zeros = pendingZeros_;
  pendingZeros_ = 0;
  if (!lastWasZero_) {
    *out++ = 0;  // the zero that the matches then copy
    ++tokenFreq_[0];
    lastWasZero_ = true;
    --zeros;
  }
  if (zeros < kMinMatch) {
    tokenFreq_[0] += zeros;
    for (; zeros; --zeros) *out++ = 0;
    return out;
  }
  return addRun(out, zeros, false);
}

std::uint32_t* SparseDeflater::putNonZero(std::uint32_t* out, std::uint8_t b) {
  std::uint32_t t = b;
  if (b == 0xFF && !lastWasZero_ && pendingZeros_ <= kMaxGap) {
    t = kGapThenFF + static_cast<std::uint32_t>(pendingZeros_);
    pendingZeros_ = 0;
  } else if (pendingZeros_) {
    out = flushZeros(out);
  }
  *out++ = t;
  ++tokenFreq_[t];
  lastWasZero_ = false;
  return out;
}

void SparseDeflater::addNonZeroToken(std::uint8_t b) {
  tokens_.size =
      static_cast<std::size_t>(putNonZero(reserve(flushTokens()), b) - tokens_.data.get());
}

void SparseDeflater::reduceAdler() noexcept {
  adlerSum_ %= kAdlerBase;
  adlerWeighted_ %= kAdlerBase;
}

void SparseDeflater::addBytes(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t from = 0; from < n; from += kAdlerBlock) {
    const std::size_t count = std::min(kAdlerBlock, n - from);
    std::uint32_t* out = reserve(count + flushTokens());
    // Locals: the members would be reloaded after every store.
    std::uint64_t zeros = pendingZeros_;
    std::uint64_t sum = adlerSum_, weighted = adlerWeighted_;
    const std::uint64_t offset = size_ % kAdlerBase;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t b = bytes[from + i];
      if (b == 0) {
        ++zeros;
        continue;
      }
      pendingZeros_ = zeros;
      out = putNonZero(out, b);
      zeros = 0;
      sum += b;
      weighted += (offset + i) * b;
    }
    pendingZeros_ = zeros;
    size_ += count;
    adlerSum_ = sum;
    adlerWeighted_ = weighted;
    tokens_.size = static_cast<std::size_t>(out - tokens_.data.get());
    if ((adlerSum_ | adlerWeighted_) > kAdlerLazyLimit) reduceAdler();
  }
}

void SparseDeflater::addLongRepeats(const std::uint8_t* unit, std::uint64_t count) {
  if (!count) return;
  std::uint32_t* out = reserve(flushTokens() + count * period_ / kMaxRunToken + 2);
  if (pendingZeros_) out = flushZeros(out);
  constexpr std::uint64_t m = kAdlerBase;
  const std::uint64_t pairs =
      count % 2 == 0 ? count / 2 % m * ((count - 1) % m) : count % m * ((count - 1) / 2 % m);
  addAdlerOfRepeats(unit, count % m, pairs % m);

  const std::uint64_t length = count * std::uint64_t(period_);
  out = addRun(out, length, true);
  size_ += length;
  lastWasZero_ = unit[period_ - 1] == 0;
  tokens_.size = static_cast<std::size_t>(out - tokens_.data.get());
}

void SparseDeflater::finish(std::string& out) {
  if (pendingZeros_) {
    tokens_.size =
        static_cast<std::size_t>(flushZeros(reserve(flushTokens())) - tokens_.data.get());
  }

  const DistanceCode repeatDistance = distanceCode(period_);
  std::array<std::uint64_t, kLiteralCodes> litFreq{};
  std::array<std::uint64_t, kDistanceCodes> distFreq{};
  for (int v = 0; v < 256; ++v) litFreq[v] = tokenFreq_[v];
  litFreq[kEndOfBlock] = 1;
  for (int len = kMinMatch; len <= kMaxMatch; ++len) {
    const int symbol = kLengthCodes[len].symbol;
    litFreq[symbol] += tokenFreq_[kZeroRun + len] + tokenFreq_[kRepeat + len];
    distFreq[0] += tokenFreq_[kZeroRun + len];
    distFreq[repeatDistance.symbol] += tokenFreq_[kRepeat + len];
  }
  // A gap of n zeros then 0xFF: up to three literal zeros, or one and a
  // match of n - 1.
  for (std::uint64_t gap = 0; gap <= kMaxGap; ++gap) {
    const std::uint64_t f = tokenFreq_[kGapThenFF + gap];
    litFreq[0xFF] += f;
    if (gap < 1 + kMinMatch) {
      litFreq[0] += gap * f;
    } else {
      litFreq[0] += f;
      litFreq[kLengthCodes[gap - 1].symbol] += f;
      distFreq[0] += f;
    }
  }
  const auto litLen = huffmanLengths(litFreq, kMaxBits);
  const auto distLen = huffmanLengths(distFreq, kMaxBits);
  const auto litCode = canonicalCodes(litLen);
  const auto distCode = canonicalCodes(distLen);

  const std::vector<std::uint64_t> header = dynamicBlockHeader(litLen, distLen);

  // Every token's whole code, with its length in the top byte: a byte's
  // Huffman code; a match's length code, extra bits, distance code and extra
  // bits together; or a gap's codes and 0xFF's. Only two distance codes are
  // ever used, so each is one bit long: no token needs more than
  // 15 + (15 + 5 + 1 + 13) + 15 bits, and a code fits one write.
  // Only the kinds in use are filled in; the others are never looked up.
  std::array<std::uint64_t, kTokenKinds> codes{};
  for (int v = 0; v < 256; ++v) codes[v] = code(litCode[v], litLen[v]);
  auto matchCode = [&](int len, int distSymbol, int distExtraBits, int distExtra) {
    const LengthCode& lc = kLengthCodes[len];
    return append(
        append(code(litCode[lc.symbol], litLen[lc.symbol]), code(lc.extra, lc.extraBits)),
        append(code(distCode[distSymbol], distLen[distSymbol]), code(distExtra, distExtraBits)));
  };
  for (int len = kMinMatch; len <= kMaxMatch; ++len) {
    if (tokenFreq_[kZeroRun + len]) codes[kZeroRun + len] = matchCode(len, 0, 0, 0);
    if (tokenFreq_[kRepeat + len]) {
      codes[kRepeat + len] =
          matchCode(len, repeatDistance.symbol, repeatDistance.extraBits, repeatDistance.extra);
    }
  }
  for (std::uint64_t gap = 0; gap <= kMaxGap; ++gap) {
    if (!tokenFreq_[kGapThenFF + gap]) continue;
    std::uint64_t zeros = code(0, 0);
    if (gap < 1 + kMinMatch) {
      for (std::uint64_t i = 0; i < gap; ++i) zeros = append(zeros, codes[0]);
    } else {
      zeros = append(codes[0], matchCode(static_cast<int>(gap - 1), 0, 0, 0));
    }
    codes[kGapThenFF + gap] = append(zeros, codes[0xFF]);
  }
  // The exact size, so that the writer needs no bounds checks.
  std::uint64_t bits = 0;
  for (const std::uint64_t piece : header) bits += piece >> kLengthShift;
  for (std::size_t t = 0; t < kTokenKinds; ++t) bits += tokenFreq_[t] * (codes[t] >> kLengthShift);
  bits += litLen[kEndOfBlock];

  const std::size_t start = out.size();
  out.resize(start + 2 + (bits + 7) / 8 + 4 + 8);  // 8 bytes of slack for the writer
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  p[0] = 0x78;  // deflate, 32 KiB window
  p[1] = 0x9c;  // default level; makes the header a multiple of 31
  BitWriter w(p + 2);

  for (const std::uint64_t piece : header) {
    w.put(piece & kCodeMask, static_cast<int>(piece >> kLengthShift));
  }

  const std::uint32_t* tokens = tokens_.data.get();
  for (std::size_t i = 0; i < tokens_.size; ++i) {
    const std::uint32_t t = tokens[i];
    if (t < kLong) [[likely]] {
      const std::uint64_t c = codes[t];
      w.put(c & kCodeMask, static_cast<int>(c >> kLengthShift));
      continue;
    }
    const std::uint32_t kind = t & kLongRepeat ? kRepeat : kZeroRun;
    forEachMatch(t & (kLongRepeat - 1), [&](int len, std::uint64_t count) {
      const std::uint64_t c = codes[kind + len];
      w.putRepeated(c & kCodeMask, static_cast<int>(c >> kLengthShift), count);
    });
  }
  w.put(litCode[kEndOfBlock], litLen[kEndOfBlock]);
  unsigned char* end = w.finish();
  // A miscount would have written past the buffer or left a gap in it.
  if (end != p + 2 + (bits + 7) / 8) std::abort();

  end = putAdler32(end, size_, adlerSum_, adlerWeighted_);
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<unsigned char*>(out.data())));
}

}  // namespace raster
