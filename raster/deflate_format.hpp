#pragma once

// What the deflate and zlib formats fix, and the pieces that both of our
// deflaters build their streams from.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace raster::deflate_format {

inline constexpr int kMinMatch = 3;
inline constexpr int kMaxMatch = 258;
inline constexpr int kLiteralCodes = 286;  // literals, end of block, lengths
inline constexpr int kDistanceCodes = 30;
inline constexpr int kEndOfBlock = 256;
inline constexpr int kMaxBits = 15;
inline constexpr int kMaxCodeLengthBits = 7;

// Length symbols 257..285: the first length of each and its extra bits.
inline constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which the code length code's lengths are sent.
inline constexpr std::array<int, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

struct LengthCode {
  int symbol;
  int extraBits;
  int extra;
};

inline constexpr std::array<LengthCode, kMaxMatch + 1> makeLengthCodes() {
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
inline constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = makeLengthCodes();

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
std::vector<CodeLengthSymbol> runLengths(const std::uint8_t* lengths, int n);

// The distance code of `distance` (1..32768), with its extra bits.
struct DistanceCode {
  int symbol;
  int extraBits;
  int extra;
};
constexpr DistanceCode distanceCode(int distance) {
  int symbol = 0, base = 1;
  for (;; ++symbol) {
    const int extraBits = symbol < 4 ? 0 : symbol / 2 - 1;
    if (distance < base + (1 << extraBits)) return {symbol, extraBits, distance - base};
    base += 1 << extraBits;
  }
}

// A run of Huffman codes and extra bits as one value: the bits in the order
// they are sent, their number in the top byte.
inline constexpr int kLengthShift = 56;
inline constexpr std::uint64_t kCodeMask = (std::uint64_t{1} << kLengthShift) - 1;

constexpr std::uint64_t code(std::uint64_t bits, int length) {
  return bits | std::uint64_t(length) << kLengthShift;
}

inline std::uint64_t append(std::uint64_t a, std::uint64_t b) {
  const int aBits = static_cast<int>(a >> kLengthShift);
  const int bBits = static_cast<int>(b >> kLengthShift);
  if (aBits + bBits > kLengthShift) std::abort();  // no code we build comes near
  return code((a & kCodeMask) | (b & kCodeMask) << aBits, aBits + bBits);
}

// The header of a final dynamic block with these code lengths: the pieces
// to send, in order, each a code().
std::vector<std::uint64_t> dynamicBlockHeader(
    const std::array<std::uint8_t, kLiteralCodes>& litLen,
    const std::array<std::uint8_t, kDistanceCodes>& distLen);

// The longest gap of zeros after a non-zero byte that a literal zero and
// one match send.
inline constexpr std::uint64_t kMaxGap = kMaxMatch + 1;

inline constexpr std::uint32_t kAdlerBase = 65521;
// Our deflaters keep the Adler-32 sums unreduced and reduce them once they
// pass this: no single addition brings them anywhere near 2^64 from here.
inline constexpr std::uint64_t kAdlerLazyLimit = std::uint64_t{1} << 60;

// Writes the zlib trailer at `at`: the Adler-32 of n bytes, from their
// non-zero bytes x at offsets i, given sum(x) and sum(i x). Returns the end.
unsigned char* putAdler32(unsigned char* at, std::uint64_t n, std::uint64_t sum,
                          std::uint64_t weighted);

}  // namespace raster::deflate_format
