#pragma once

// What the deflate format (RFC 1951) fixes, and the pieces the drawing
// deflater builds its stream from: Huffman codes, the header of a dynamic
// block, how a run is cut into matches, and a writer of codes.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// A symbol with its extra bits: the code of a length or of a distance.
struct SymbolCode {
  int symbol;
  int extraBits;
  int extra;
};

constexpr SymbolCode lengthCode(int length) {
  int i = 28;
  // 258 has a symbol of its own; 284 with extra bits 31 is not used for it.
  while (kLengthBase[i] > length) --i;
  return {257 + i, kLengthExtra[i], length - kLengthBase[i]};
}

// The code of `distance` (1..32768).
constexpr SymbolCode distanceCode(int distance) {
  int symbol = 0, base = 1;
  for (;; ++symbol) {
    const int extraBits = symbol < 4 ? 0 : symbol / 2 - 1;
    if (distance < base + (1 << extraBits)) return {symbol, extraBits, distance - base};
    base += 1 << extraBits;
  }
}

// How a run of `length` >= 3 bytes is cut into matches: longest ones, then
// a tail of at most two. A rest of 1 or 2 bytes cannot be a match of its
// own, so it takes the last longest match with it: 258 + r is sent as
// 255 + r and 3.
struct MatchRun {
  std::uint64_t longest;    // matches of kMaxMatch bytes
  std::array<int, 2> tail;  // lengths of the matches after them, 0 for none
};
constexpr MatchRun splitIntoMatches(std::uint64_t length) {
  const std::uint64_t longest = length / kMaxMatch;
  const int rest = static_cast<int>(length % kMaxMatch);
  if (rest == 0) return {longest, {0, 0}};
  if (rest >= kMinMatch) return {longest, {rest, 0}};
  return {longest - 1, {kMaxMatch + rest - kMinMatch, kMinMatch}};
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

// A run of Huffman codes and extra bits as one value: the bits in the order
// they are sent, from the low bit, and a 1 just above them that marks where
// they end. The value alone tells its number of bits, and two codes join with
// a shift and an addition, the first one's marker cancelled by the second's
// bits minus one.
inline constexpr int kMaxCodeBits = 56;  // after up to 7 bits kept, and the marker: a word

constexpr std::uint64_t code(std::uint64_t bits, int length) {
  return bits | std::uint64_t{1} << length;
}

// The highest set bit, the marker: one instruction.
constexpr int codeBits(std::uint64_t c) { return 63 ^ __builtin_clzll(c); }

// a then b, when they are known to fit one value together: b's bits go
// above a's, and b's marker ends them.
constexpr std::uint64_t join(std::uint64_t a, std::uint64_t b) {
  return a + ((b - 1) << codeBits(a));
}

inline std::uint64_t append(std::uint64_t a, std::uint64_t b) {
  if (codeBits(a) + codeBits(b) > kMaxCodeBits) std::abort();  // no code we build comes near
  return join(a, b);
}

// The first `count` codes of `packed`, codes of `bits` bits each.
inline std::uint64_t firstCodes(std::uint64_t packed, int bits, std::uint64_t count) {
  const int n = bits * static_cast<int>(count);
  return code(packed & ((std::uint64_t{1} << n) - 1), n);
}

// The header of a final dynamic block with these code lengths: the pieces
// to send, in order, each a code().
std::vector<std::uint64_t> dynamicBlockHeader(
    const std::array<std::uint8_t, kLiteralCodes>& litLen,
    const std::array<std::uint8_t, kDistanceCodes>& distLen);

// Where the next code goes, and the bits not yet whole bytes. Each put()
// stores a whole 64-bit word, so it needs kWriteRoom bytes of room, which
// whoever holds the cursor has made beforehand. A writer lends its cursor
// for a stretch of writes kept in a local variable: a byte stored could be
// any object to the compiler, so a cursor inside another object would be
// read again from memory after every code.
struct BitCursor {
  static constexpr std::size_t kWriteRoom = 8;

  unsigned char* at;               // where the next store goes
  std::uint64_t acc = code(0, 0);  // the bits before it, below 8, as a code
  std::uint64_t used = 0;          // their number: the marker's place
  // The code joins the bits kept, and the whole bytes of both go out. The
  // marker is stored too, in the byte that the next store writes again.
  // The new number of bits is `used` and the code's own, not the joined
  // bits' marker: a search for that (3 cycles) would lie on the chain from
  // one write to the next, which sets the pace.
  void put(std::uint64_t c) noexcept {
    static_assert(std::endian::native == std::endian::little, "put() stores words as they are");
    const std::uint64_t bits = acc + ((c - 1) << used);  // join(acc, c)
    std::memcpy(at, &bits, 8);
    const std::uint64_t total = used + static_cast<std::uint64_t>(codeBits(c));
    at += total >> 3;
    acc = bits >> (total & ~std::uint64_t{7});
    used = total & 7;
  }
};

// Writes codes, from the low bit up as deflate wants, into memory of its
// own, which is never zeroed, and hands them over when done: a string's
// room would be filled with zeros first, at a cost like that of a whole
// drawing's codes. The caller checks room() or calls reserve() before a run
// of writes, and makes them on a copy of the cursor in a local variable.
class BitWriter {
 public:
  static constexpr std::size_t kWriteRoom = BitCursor::kWriteRoom;

  // Makes `room` bytes of room to start with.
  explicit BitWriter(std::size_t room);

  std::size_t room() const noexcept { return static_cast<std::size_t>(limit_ - cursor_.at); }

  // Room for `bytes` more bytes of codes, and the room of one write past them.
  void reserve(std::size_t bytes) {
    if (room() < bytes + kWriteRoom) grow(bytes + kWriteRoom);
  }

  // The cursor, for writes within the room reserved, and taking it back.
  BitCursor cursor() const noexcept { return cursor_; }
  void moveTo(const BitCursor& c) noexcept { cursor_ = c; }
  const unsigned char* limit() const noexcept { return limit_; }

  // Writes out the last partial byte, then the whole bytes of `tail`; returns
  // every byte written, good while the writer lasts. Call once.
  std::string_view finish(std::string_view tail);

 private:
  void grow(std::size_t bytes);

  std::unique_ptr<unsigned char[]> bytes_;  // only those before the cursor are written
  unsigned char* limit_;                    // the end of bytes_
  BitCursor cursor_;
};

}  // namespace raster::deflate_format
