#include "raster/sparse_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace raster {
namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kLiteralCodes = 286;  // literals, end of block, lengths
constexpr int kDistanceCodes = 30;
constexpr int kEndOfBlock = 256;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLengthBits = 7;
constexpr std::uint32_t kAdlerBase = 65521;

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

  // Each byte by its code from `codes`: the code in the low 16 bits, its
  // length above. The state lives in locals here: stores through the byte
  // pointer could otherwise alias the members and force them through memory.
  void putBytes(const std::uint8_t* bytes, std::size_t n, const std::uint32_t* codes) {
    std::uint64_t acc = acc_;
    int used = used_;
    unsigned char* p = p_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t code = codes[bytes[i]];
      acc |= std::uint64_t(code & 0xffff) << used;
      used += static_cast<int>(code >> 16);
      store(p, acc);
      p += used >> 3;
      acc >>= used & ~7;
      used &= 7;
    }
    acc_ = acc;
    used_ = used;
    p_ = p;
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

}  // namespace

// The data is the literals with the zero runs between them. Zeros leave
// Adler's first sum alone and add it to the second once per zero.
std::uint32_t SparseDeflater::adler32() const {
  std::uint32_t a = 1, b = 0;
  auto addLiterals = [&](std::size_t from, std::size_t to) {
    if (to - from > 16) {
      const auto sum =
          static_cast<std::uint32_t>(adler32_z(b << 16 | a, literals_.data() + from, to - from));
      a = sum & 0xffff;
      b = sum >> 16;
      return;
    }
    // Short pieces are the common case; a call into zlib would cost more.
    for (std::size_t i = from; i < to; ++i) {
      a += literals_[i];
      b += a;
    }
    a %= kAdlerBase;
    b %= kAdlerBase;
  };
  std::size_t done = 0;
  for (const ZeroRun& r : runs_) {
    addLiterals(done, r.literalsEnd);
    done = r.literalsEnd;
    b = static_cast<std::uint32_t>((b + (r.zeros % kAdlerBase) * a) % kAdlerBase);
  }
  addLiterals(done, literals_.size());
  return b << 16 | a;
}

void SparseDeflater::addBytes(const std::uint8_t* bytes, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    for (std::uint64_t word = 0; j + 8 <= n; j += 8) {
      std::memcpy(&word, bytes + j, 8);
      if (word) break;
    }
    while (j < n && bytes[j] == 0) ++j;
    pendingZeros_ += j - i;
    if (j == n) return;
    flushZeros();
    for (i = j; j < n && bytes[j] != 0;) ++j;
    literals_.insert(literals_.end(), bytes + i, bytes + j);
    lastWasZero_ = false;
    i = j;
  }
}

void SparseDeflater::flushZeros() {
  std::uint64_t zeros = pendingZeros_;
  if (!zeros) return;
  pendingZeros_ = 0;
  if (!lastWasZero_) {
    literals_.push_back(0);  // the zero that the matches then copy
    lastWasZero_ = true;
    --zeros;
  }
  if (zeros >= kMinMatch) {
    runs_.push_back({literals_.size(), zeros});
  } else {
    literals_.insert(literals_.end(), static_cast<std::size_t>(zeros), std::uint8_t{0});
  }
}

void SparseDeflater::finish(std::string& out) {
  flushZeros();
  const std::uint32_t adler = adler32();

  std::array<std::uint64_t, kLiteralCodes> litFreq{};
  std::array<std::uint64_t, kDistanceCodes> distFreq{};
  {
    // Four tables, so that runs of one byte value do not wait on each other.
    std::array<std::array<std::uint64_t, 256>, 4> counts{};
    const std::size_t n = literals_.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++counts[0][literals_[i]];
      ++counts[1][literals_[i + 1]];
      ++counts[2][literals_[i + 2]];
      ++counts[3][literals_[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][literals_[i]];
    for (int v = 0; v < 256; ++v)
      litFreq[v] = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
  }
  litFreq[kEndOfBlock] = 1;
  for (const ZeroRun& r : runs_) {
    forEachMatch(r.zeros, [&](int len, std::uint64_t count) {
      litFreq[kLengthCodes[len].symbol] += count;
      distFreq[0] += count;  // every match is at distance 1
    });
  }
  const auto litLen = huffmanLengths(litFreq, kMaxBits);
  const auto distLen = huffmanLengths(distFreq, kMaxBits);
  const auto litCode = canonicalCodes(litLen);
  const auto distCode = canonicalCodes(distLen);

  int hlit = kLiteralCodes;
  while (litLen[hlit - 1] == 0) --hlit;
  int hdist = kDistanceCodes;
  while (hdist > 1 && distLen[hdist - 1] == 0) --hdist;
  std::array<std::uint8_t, kLiteralCodes + kDistanceCodes> allLengths{};
  std::copy_n(litLen.begin(), hlit, allLengths.begin());
  std::copy_n(distLen.begin(), hdist, allLengths.begin() + hlit);
  const std::vector<CodeLengthSymbol> header = runLengths(allLengths.data(), hlit + hdist);
  std::array<std::uint64_t, 19> clFreq{};
  for (const auto& s : header) ++clFreq[s.symbol];
  const auto clLen = huffmanLengths(clFreq, kMaxCodeLengthBits);
  const auto clCode = canonicalCodes(clLen);
  int hclen = 19;
  while (clLen[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

  // The exact size, so that the writer needs no bounds checks.
  std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * std::uint64_t(hclen);
  for (const auto& s : header) bits += clLen[s.symbol] + s.extraBits;
  for (int s = 0; s < kLiteralCodes; ++s) {
    const int extra = s > 256 ? kLengthExtra[s - 257] : 0;
    bits += litFreq[s] * (litLen[s] + extra);
  }
  bits += distFreq[0] * distLen[0];

  const std::size_t start = out.size();
  out.resize(start + 2 + (bits + 7) / 8 + 4 + 8);  // 8 bytes of slack for the writer
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  p[0] = 0x78;  // deflate, 32 KiB window
  p[1] = 0x9c;  // default level; makes the header a multiple of 31
  BitWriter w(p + 2);

  w.put(1, 1);  // final block
  w.put(2, 2);  // dynamic Huffman codes
  w.put(hlit - 257, 5);
  w.put(hdist - 1, 5);
  w.put(hclen - 4, 4);
  for (int i = 0; i < hclen; ++i) w.put(clLen[kCodeLengthOrder[i]], 3);
  for (const auto& s : header) {
    w.put(clCode[s.symbol], clLen[s.symbol]);
    if (s.extraBits) w.put(s.extra, s.extraBits);
  }

  std::array<std::uint32_t, 256> byteCodes;
  for (int v = 0; v < 256; ++v) byteCodes[v] = litCode[v] | std::uint32_t(litLen[v]) << 16;
  auto putLiterals = [&](std::size_t from, std::size_t to) {
    w.putBytes(literals_.data() + from, to - from, byteCodes.data());
  };
  std::size_t done = 0;
  for (const ZeroRun& r : runs_) {
    putLiterals(done, r.literalsEnd);
    done = r.literalsEnd;
    forEachMatch(r.zeros, [&](int len, std::uint64_t count) {
      const LengthCode& lc = kLengthCodes[len];
      const int codeBits = litLen[lc.symbol];
      const std::uint64_t match = litCode[lc.symbol] | std::uint64_t(lc.extra) << codeBits |
                                  std::uint64_t(distCode[0]) << (codeBits + lc.extraBits);
      w.putRepeated(match, codeBits + lc.extraBits + distLen[0], count);
    });
  }
  putLiterals(done, literals_.size());
  w.put(litCode[kEndOfBlock], litLen[kEndOfBlock]);
  unsigned char* end = w.finish();
  // A miscount would have written past the buffer or left a gap in it.
  if (end != p + 2 + (bits + 7) / 8) std::abort();

  for (int i = 0; i < 4; ++i) *end++ = static_cast<unsigned char>(adler >> (24 - 8 * i));
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<unsigned char*>(out.data())));
}

}  // namespace raster
