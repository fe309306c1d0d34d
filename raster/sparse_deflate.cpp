#include "raster/sparse_deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace raster {
namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kLiteralCodes = 286;  // literals, end of block, lengths
constexpr int kDistanceCodes = 30;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLengthBits = 7;

// Length symbols 257..285: the first length of each and its extra bits.
constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which the code length code's lengths are sent.
constexpr std::array<int, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

struct LengthCode {
  int symbol;
  int extraBits;
  int extra;
};

constexpr std::array<LengthCode, kMaxMatch + 1> makeLengthCodes() {
  std::array<LengthCode, kMaxMatch + 1> t{};
  for (int i = 0; i < 29; ++i) {
    // 258 has a symbol of its own; 284 with extra bits 31 is not used for it.
    const int last = i + 1 < 29 ? kLengthBase[i + 1] - 1 : kMaxMatch;
    for (int len = kLengthBase[i]; len <= last; ++len) {
      t[len] = {257 + i, kLengthExtra[i], len - kLengthBase[i]};
    }
  }
  return t;
}
constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = makeLengthCodes();

// Calls f(length, count) for the matches that copy a run of `zeros` >= 3:
// longest matches, with the last two shortened when a tail of 1 or 2 is left.
template <typename F>
void forEachMatch(std::uint64_t zeros, F&& f) {
  const std::uint64_t full = zeros / kMaxMatch;
  const int rest = static_cast<int>(zeros % kMaxMatch);
  if (rest == 0) {
    f(kMaxMatch, full);
  } else if (rest >= kMinMatch) {
    if (full) f(kMaxMatch, full);
    f(rest, 1);
  } else {
    if (full > 1) f(kMaxMatch, full - 1);
    f(kMaxMatch + rest - kMinMatch, 1);
    f(kMinMatch, 1);
  }
}

// Code lengths of a Huffman code for `freq`, none longer than `limit`. At
// least two symbols get a code, so the code is always complete.
template <std::size_t N>
std::array<std::uint8_t, N> huffmanLengths(std::array<std::uint64_t, N> freq, int limit) {
  std::array<std::uint8_t, N> lengths{};
  int used = static_cast<int>(std::count_if(freq.begin(), freq.end(), [](auto f) { return f; }));
  for (std::size_t s = 0; used < 2; ++s) {
    if (!freq[s]) {
      freq[s] = 1;
      ++used;
    }
  }
  struct Leaf {
    std::uint64_t freq;
    int symbol;
  };
  std::array<Leaf, N> leaves;
  std::array<std::uint64_t, 2 * N> weight;
  std::array<int, 2 * N> parent;
  for (;;) {
    int n = 0;
    for (std::size_t s = 0; s < N; ++s) {
      if (freq[s]) leaves[n++] = {freq[s], static_cast<int>(s)};
    }
    std::sort(leaves.begin(), leaves.begin() + n, [](const Leaf& a, const Leaf& b) {
      return a.freq != b.freq ? a.freq < b.freq : a.symbol < b.symbol;
    });
    // Two queues: leaves in order of weight, and inner nodes, which are made
    // in order of weight too. Nodes 0..n-1 are leaves, n.. inner nodes.
    for (int i = 0; i < n; ++i) weight[i] = leaves[i].freq;
    int nextLeaf = 0, nextInner = n, made = n;
    auto take = [&] {
      if (nextLeaf < n && (nextInner == made || weight[nextLeaf] <= weight[nextInner])) {
        return nextLeaf++;
      }
      return nextInner++;
    };
    while (made < 2 * n - 1) {
      const int a = take();
      const int b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
      ++made;
    }
    // Depths from the root down: parents are made after their children.
    std::array<int, 2 * N> depth;
    depth[made - 1] = 0;
    int deepest = 0;
    for (int i = made - 2; i >= 0; --i) {
      depth[i] = depth[parent[i]] + 1;
      if (i < n) deepest = std::max(deepest, depth[i]);
    }
    if (deepest <= limit) {
      for (int i = 0; i < n; ++i) lengths[leaves[i].symbol] = static_cast<std::uint8_t>(depth[i]);
      return lengths;
    }
    // Too deep: flatten the counts and build again; all ones would give a
    // balanced tree, well within the limit.
    for (auto& f : freq) f = f ? (f + 1) / 2 : 0;
  }
}

// Canonical codes for the lengths, bit-reversed since deflate sends Huffman
// codes from their first bit while the writer fills from the low bit.
template <std::size_t N>
std::array<std::uint16_t, N> canonicalCodes(const std::array<std::uint8_t, N>& lengths) {
  std::array<int, kMaxBits + 2> count{};
  for (auto l : lengths) ++count[l];
  count[0] = 0;
  std::array<int, kMaxBits + 2> next{};
  for (int bits = 1, code = 0; bits <= kMaxBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::array<std::uint16_t, N> codes{};
  for (std::size_t s = 0; s < N; ++s) {
    const int len = lengths[s];
    if (!len) continue;
    int code = next[len]++, reversed = 0;
    for (int i = 0; i < len; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
  return codes;
}

// Fills bytes from the low bit up, as deflate wants. Every write stores a
// whole 64-bit word and moves on by the bytes completed, so the buffer needs
// 8 bytes of slack past the data; the caller sized it exactly otherwise.
class BitWriter {
 public:
  explicit BitWriter(unsigned char* to) : p_(to) {}

  // At most 56 bits at a time.
  void put(std::uint64_t bits, int count) {
    acc_ |= bits << used_;
    used_ += count;
    store(p_, acc_);
    p_ += used_ >> 3;
    acc_ >>= used_ & ~7;
    used_ &= 7;
  }

  // `count` times the same pattern, as many per write as fit.
  void putRepeated(std::uint64_t pattern, int bits, std::uint64_t count) {
    const int perWord = 56 / bits;
    if (count >= std::uint64_t(perWord)) {
      std::uint64_t word = 0;
      for (int i = 0; i < perWord; ++i) word |= pattern << (i * bits);
      for (; count >= std::uint64_t(perWord); count -= perWord) put(word, perWord * bits);
    }
    for (; count; --count) put(pattern, bits);
  }

  static void store(unsigned char* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, 8);
    } else {
      for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
  }

  // Writes out the last partial byte; returns the end of the data.
  unsigned char* finish() {
    if (used_) *p_++ = static_cast<unsigned char>(acc_);
    return p_;
  }

 private:
  unsigned char* p_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

struct CodeLengthSymbol {
  std::uint8_t symbol;
  std::uint8_t extraBits;
  std::uint8_t extra;
};

// The code lengths as the code length alphabet sends them: 16 repeats the
// previous length 3-6 times, 17 and 18 give 3-10 and 11-138 zeros.
std::vector<CodeLengthSymbol> runLengths(const std::uint8_t* lengths, int n) {
  std::vector<CodeLengthSymbol> out;
  for (int i = 0; i < n;) {
    const std::uint8_t len = lengths[i];
    int run = 1;
    while (i + run < n && lengths[i + run] == len) ++run;
    i += run;
    if (len == 0) {
      for (; run >= 11; run -= std::min(run, 138)) {
        out.push_back({18, 7, static_cast<std::uint8_t>(std::min(run, 138) - 11)});
      }
      if (run >= 3) {
        out.push_back({17, 3, static_cast<std::uint8_t>(run - 3)});
        run = 0;
      }
    } else {
      out.push_back({len, 0, 0});
      for (--run; run >= 3; run -= std::min(run, 6)) {
        out.push_back({16, 2, static_cast<std::uint8_t>(std::min(run, 6) - 3)});
      }
    }
    for (; run > 0; --run) out.push_back({len, 0, 0});
  }
  return out;
}

// The longest run one token holds: a whole number of longest matches, so
// that a longer run splits into tokens that each send only full matches but
// the last. It leaves the token's two top bits free.
constexpr std::uint64_t kMaxRunToken = kMaxMatch * std::uint64_t{4'000'000};
static_assert(kMaxRunToken < (std::uint64_t{1} << 30));

// Offsets times bytes stay far below 2^64 over this many bytes from reduced sums.
constexpr std::size_t kAdlerBlock = 4096;

// The distance code of `distance` (1..32768), with its extra bits.
struct DistanceCode {
  int symbol;
  int extraBits;
  int extra;
};
DistanceCode distanceCode(int distance) {
  int symbol = 0, base = 1;
  for (;; ++symbol) {
    const int extraBits = symbol < 4 ? 0 : symbol / 2 - 1;
    if (distance < base + (1 << extraBits)) return {symbol, extraBits, distance - base};
    base += 1 << extraBits;
  }
}

// A run of Huffman codes and extra bits as one value: the bits in the order
// they are sent, their number in the top byte.
constexpr int kLengthShift = 56;
constexpr std::uint64_t kCodeMask = (std::uint64_t{1} << kLengthShift) - 1;

constexpr std::uint64_t code(std::uint64_t bits, int length) {
  return bits | std::uint64_t(length) << kLengthShift;
}

std::uint64_t append(std::uint64_t a, std::uint64_t b) {
  const int aBits = static_cast<int>(a >> kLengthShift);
  const int bBits = static_cast<int>(b >> kLengthShift);
  if (aBits + bBits > kLengthShift) std::abort();  // no token comes near, as finish() shows
  return code((a & kCodeMask) | (b & kCodeMask) << aBits, aBits + bBits);
}

// The header of a final dynamic block with these code lengths: the pieces
// to send, in order, each a code().
std::vector<std::uint64_t> dynamicBlockHeader(
    const std::array<std::uint8_t, kLiteralCodes>& litLen,
    const std::array<std::uint8_t, kDistanceCodes>& distLen) {
  int hlit = kLiteralCodes;
  while (litLen[hlit - 1] == 0) --hlit;
  int hdist = kDistanceCodes;
  while (hdist > 1 && distLen[hdist - 1] == 0) --hdist;
  std::array<std::uint8_t, kLiteralCodes + kDistanceCodes> allLengths{};
  std::copy_n(litLen.begin(), hlit, allLengths.begin());
  std::copy_n(distLen.begin(), hdist, allLengths.begin() + hlit);
  const std::vector<CodeLengthSymbol> lengths = runLengths(allLengths.data(), hlit + hdist);
  std::array<std::uint64_t, 19> clFreq{};
  for (const auto& l : lengths) ++clFreq[l.symbol];
  const auto clLen = huffmanLengths(clFreq, kMaxCodeLengthBits);
  const auto clCode = canonicalCodes(clLen);
  int hclen = 19;
  while (clLen[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

  std::vector<std::uint64_t> pieces = {code(1, 1),  // final block
                                       code(2, 2),  // dynamic Huffman codes
                                       code(std::uint64_t(hlit - 257), 5),
                                       code(std::uint64_t(hdist - 1), 5),
                                       code(std::uint64_t(hclen - 4), 4)};
  for (int i = 0; i < hclen; ++i) pieces.push_back(code(clLen[kCodeLengthOrder[i]], 3));
  for (const auto& l : lengths) {
    pieces.push_back(append(code(clCode[l.symbol], clLen[l.symbol]), code(l.extra, l.extraBits)));
  }
  return pieces;
}

// The Adler-32 of n bytes from their non-zero bytes x at offsets i, given
// sum(x) and sum(i x): a = 1 + sum(x) and b = n + sum((n - i) x) =
// n + n sum(x) - sum(i x), all modulo the base.
std::uint32_t adler32(std::uint64_t n, std::uint64_t sum, std::uint64_t weighted) {
  constexpr std::uint64_t m = SparseDeflater::kAdlerBase;
  n %= m;
  sum %= m;
  weighted %= m;
  const std::uint64_t a = (1 + sum) % m;
  const std::uint64_t b = (n + n * sum + m - weighted) % m;
  return static_cast<std::uint32_t>(b << 16 | a);
}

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

  const std::uint32_t adler = adler32(size_, adlerSum_, adlerWeighted_);
  for (int i = 0; i < 4; ++i) *end++ = static_cast<unsigned char>(adler >> (24 - 8 * i));
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<unsigned char*>(out.data())));
}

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
  adlerSum_ %= SparseDeflater::kAdlerBase;
  adlerWeighted_ %= SparseDeflater::kAdlerBase;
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
  adlerWeighted_ += size_ % SparseDeflater::kAdlerBase * 0xFF;
  ++size_;
  if (adlerWeighted_ > kAdlerLazyLimit) reduceAdler();
}

void DrawingDeflater::addManyBlackRepeats(std::uint64_t count) {
  if (!count) return;
  putMatches(4 * count, pixelMatch_);
  constexpr std::uint64_t m = SparseDeflater::kAdlerBase;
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
  const std::uint32_t adler = adler32(size_, adlerSum_, adlerWeighted_);
  for (int i = 0; i < 4; ++i) *at_++ = static_cast<unsigned char>(adler >> (24 - 8 * i));
  out_.resize(static_cast<std::size_t>(at_ - reinterpret_cast<unsigned char*>(out_.data())));
}

}  // namespace raster
