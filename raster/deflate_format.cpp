#include "raster/deflate_format.hpp"

namespace raster::deflate_format {
namespace {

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

BitWriter::BitWriter(std::string& out, std::size_t room) : out_(out) {
  const std::size_t start = out_.size();
  out_.resize(start + room + kWriteRoom);
  cursor_.at = reinterpret_cast<unsigned char*>(out_.data()) + start;
  limit_ = reinterpret_cast<unsigned char*>(out_.data()) + out_.size();
}

void BitWriter::grow(std::size_t bytes) {
  auto* base = reinterpret_cast<unsigned char*>(out_.data());
  const auto at = static_cast<std::size_t>(cursor_.at - base);
  out_.resize(std::max(2 * out_.size(), at + bytes));
  base = reinterpret_cast<unsigned char*>(out_.data());
  cursor_.at = base + at;
  limit_ = base + out_.size();
}

void BitWriter::finish() {
  if (cursor_.used) ++cursor_.at;  // the last partial byte, stored by the last write
  out_.resize(static_cast<std::size_t>(cursor_.at - reinterpret_cast<unsigned char*>(out_.data())));
  cursor_.acc = 0;
  cursor_.used = 0;
}

}  // namespace raster::deflate_format
