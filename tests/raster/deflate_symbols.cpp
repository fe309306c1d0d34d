/*
 * Tallies literal/length and distance symbols by decoding a zlib stream's dynamic blocks without
 * rebuilding the data. One BitReader runs through the whole stream, so each read must happen in
 * stream order. For each block, countBlock decodes the code lengths, builds two Decoders from them
 * and counts until end of block. Counts made before a failure stay in the caller's totals.
 */
#include "tests/raster/deflate_symbols.hpp"

#include <vector>

namespace testing_support {
namespace {

class BitReader {
 public:
  explicit BitReader(std::string_view bytes) : bytes_(bytes) {}
  bool overrun() const { return overrun_; }
  // `count` bits, the first one read in the lowest place.
  unsigned bits(int count) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i, ++bit_) {
      if (bit_ / 8 >= bytes_.size()) {
        // The flag stays set once raised; the zero returned looks like real data, so callers have
        // to check overrun().
        overrun_ = true;
        return 0;
      }
      v |= unsigned(static_cast<unsigned char>(bytes_[bit_ / 8]) >> (bit_ % 8) & 1) << i;
    }
    return v;
  }

 private:
  std::string_view bytes_;
  std::size_t bit_ = 0;
  bool overrun_ = false;
};

// A canonical Huffman code, decoded a bit at a time.
class Decoder {
 public:
  explicit Decoder(const std::vector<int>& lengths) {
    for (int len : lengths) ++count_[len];
    // Unused symbols have length 0; clearing their count keeps offset[1] at 0.
    count_[0] = 0;
    std::array<int, 16> offset{};
    for (int len = 1; len < 16; ++len) offset[len] = offset[len - 1] + count_[len - 1];
    symbols_.resize(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s]) symbols_[offset[lengths[s]]++] = int(s);
    }
  }
  // The next symbol, or -1 for a code that is not there.
  int decode(BitReader& in) const {
    int code = 0, first = 0, index = 0;
    // `first` is the lowest code of the current length and `index` the place of its symbol. With
    // lengths {2, 1, 2}, symbols_ is {1, 0, 2}; bits 1, 1 fail at length 1, then give code 3,
    // first 2, index 1, hence symbol 2.
    for (int len = 1; len < 16; ++len) {
      code |= int(in.bits(1));
      if (code - first < count_[len]) return symbols_[index + code - first];
      index += count_[len];
      first = (first + count_[len]) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  std::array<int, 16> count_{};
  std::vector<int> symbols_;
};

constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

int distanceExtra(int symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }

bool countBlock(BitReader& in, DeflateSymbols& counts, std::string& error) {
  const int hlit = int(in.bits(5)) + 257, hdist = int(in.bits(5)) + 1, hclen = int(in.bits(4)) + 4;
  std::vector<int> clLengths(19);
  for (int i = 0; i < hclen; ++i) clLengths[kCodeLengthOrder[i]] = int(in.bits(3));
  const Decoder cl(clLengths);
  std::vector<int> lengths;
  // Both alphabets' lengths form one list, so a repeat may run across the boundary at hlit.
  while (int(lengths.size()) < hlit + hdist && !in.overrun()) {
    const int s = cl.decode(in);
    if (s < 0) break;
    if (s < 16) {
      lengths.push_back(s);
    } else if (s == 16 && !lengths.empty()) {
      lengths.insert(lengths.end(), 3 + in.bits(2), lengths.back());
    } else if (s == 17) {
      lengths.insert(lengths.end(), 3 + in.bits(3), 0);
    } else if (s == 18) {
      lengths.insert(lengths.end(), 11 + in.bits(7), 0);
    } else {
      break;
    }
  }
  // Also catches a repeat that overshoots the total.
  if (int(lengths.size()) != hlit + hdist) {
    error = "bad code lengths";
    return false;
  }
  const Decoder litLen(std::vector<int>(lengths.begin(), lengths.begin() + hlit));
  const Decoder distance(std::vector<int>(lengths.begin() + hlit, lengths.end()));
  for (;;) {
    const int s = litLen.decode(in);
    if (s < 0 || s > 285 || in.overrun()) {
      error = "bad literal or length";
      return false;
    }
    // Counted before the end test, so each completed block adds one to litLen[256].
    ++counts.litLen[s];
    if (s == 256) return true;
    if (s < 256) continue;
    // Extra bits are read only to reach the distance code that follows them.
    in.bits(kLengthExtra[s - 257]);
    const int d = distance.decode(in);
    if (d < 0 || d > 29) {
      error = "bad distance";
      return false;
    }
    ++counts.distance[d];
    in.bits(distanceExtra(d));
  }
}

}  // namespace

bool countDeflateSymbols(std::string_view zlib, DeflateSymbols& counts, std::string& error) {
  if (zlib.size() < 6) {
    error = "too short for a zlib stream";
    return false;
  }
  // Skips the two header bytes; the trailing checksum is not verified.
  BitReader in(zlib.substr(2));
  for (bool last = false; !last;) {
    last = in.bits(1);
    if (in.bits(2) != 2) {
      error = "a block that is not dynamic";
      return false;
    }
    if (!countBlock(in, counts, error)) return false;
  }
  return true;
}

}  // namespace testing_support
