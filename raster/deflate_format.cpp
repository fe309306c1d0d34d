#include "raster/deflate_format.hpp"

namespace raster::deflate_format {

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

unsigned char* putAdler32(unsigned char* at, std::uint64_t n, std::uint64_t sum,
                          std::uint64_t weighted) {
  // a = 1 + sum(x) and b = n + sum((n - i) x) = n + n sum(x) - sum(i x), all
  // modulo the base; sent high byte first, b before a.
  constexpr std::uint64_t m = kAdlerBase;
  n %= m;
  sum %= m;
  weighted %= m;
  const std::uint64_t a = (1 + sum) % m;
  const std::uint64_t b = (n + n * sum + m - weighted) % m;
  const auto adler = static_cast<std::uint32_t>(b << 16 | a);
  for (int i = 0; i < 4; ++i) *at++ = static_cast<unsigned char>(adler >> (24 - 8 * i));
  return at;
}

}  // namespace raster::deflate_format
