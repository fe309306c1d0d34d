// The drawing deflater's code lengths are constants fitted in advance (see
// raster/drawing_deflate.cpp). Here they are fitted again, the same way, to
// the program's own pictures as they are today: the symbols that each
// picture's stream holds are counted by reading the stream back.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "drawing/snowflake.hpp"
#include "drawing/triangle.hpp"
#include "raster/canvas.hpp"
#include "raster/deflate_format.hpp"
#include "raster/drawing_deflate.hpp"
#include "raster/png.hpp"
#include "tests/raster/deflate_symbols.hpp"

namespace {

using drawing::snowflakeCanvas;
using drawing::triangleCanvas;

namespace df = raster::deflate_format;

std::string idatData(const std::string& png) {
  std::string data;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 |
                               std::size_t(p[2]) << 8 | std::size_t(p[3]);
    if (png.compare(at + 4, 4, "IDAT") == 0) data.append(png, at + 8, length);
    at += 12 + length;
  }
  return data;
}

// The symbols of the program's pictures: the triangle and snowflakes of
// every level the code was fitted to, at segments that keep them on the
// canvas and off it.
testing_support::DeflateSymbols programSymbols() {
  std::vector<raster::Canvas> pictures;
  pictures.push_back(triangleCanvas());
  struct Flake {
    double lung;
    int livello;
  };
  for (const Flake f : {Flake{3, 0}, {100, 0}, {30, 1}, {10, 2}, {10, 3}, {3, 4}, {1, 5}, {1, 6}}) {
    pictures.push_back(snowflakeCanvas(f.lung, f.livello));
  }
  testing_support::DeflateSymbols counts;
  for (const raster::Canvas& c : pictures) {
    std::string png, error;
    raster::encodePng(c, png);
    EXPECT_TRUE(testing_support::countDeflateSymbols(idatData(png), counts, error)) << error;
  }
  return counts;
}

template <std::size_t N>
std::uint64_t costInBits(const std::array<std::uint64_t, N>& counts,
                         const std::array<std::uint8_t, N>& lengths) {
  std::uint64_t bits = 0;
  for (std::size_t s = 0; s < N; ++s) bits += counts[s] * lengths[s];
  return bits;
}

TEST(DrawingCode, FittedLengthsStillFitTheProgramsPictures) {
  const testing_support::DeflateSymbols counts = programSymbols();
  const raster::DrawingCodeLengths& fitted = raster::drawingCodeLengths();

  // The fit: the counts as they are, every length symbol, the end of block
  // and the Up filter's type byte 2 once at least, a code of at most 15
  // bits.
  std::array<std::uint64_t, df::kLiteralCodes> litFreq = counts.litLen;
  litFreq[df::kEndOfBlock] = 1;
  litFreq[2] = std::max<std::uint64_t>(litFreq[2], 1);
  for (int s = df::kEndOfBlock + 1; s < df::kLiteralCodes; ++s) {
    litFreq[s] = std::max<std::uint64_t>(litFreq[s], 1);
  }
  const auto litLen = df::huffmanLengths(litFreq, df::kMaxBits);
  const auto distLen = df::huffmanLengths(counts.distance, df::kMaxBits);

  // Every symbol a drawing may need has a code: the literals 0, 0xFF and
  // 2, the end of block, every length and the two distances.
  for (int s = 0; s < df::kLiteralCodes; ++s) {
    EXPECT_EQ(fitted.litLen[s] != 0, litLen[s] != 0) << "literal/length symbol " << s;
  }
  EXPECT_EQ(fitted.distLen, distLen);

  // The lengths fitted today, as drawing_deflate.cpp writes them.
  std::ostringstream today;
  today << "0: " << int(litLen[0]) << ", 0xFF: " << int(litLen[0xFF]) << ", 2: " << int(litLen[2])
        << ", end of block: " << int(litLen[df::kEndOfBlock]) << ", lengths:";
  for (int s = df::kEndOfBlock + 1; s < df::kLiteralCodes; ++s)
    today << " " << int(litLen[s]) << ",";
  // The constants may cost a little more than a code fitted to today's
  // pictures, as the pictures change, but not much.
  const std::uint64_t best = costInBits(counts.litLen, litLen);
  const std::uint64_t ours = costInBits(counts.litLen, fitted.litLen);
  EXPECT_LE(ours, best + best / 100) << "the code fitted today would save " << (ours - best) / 8
                                     << " of " << ours / 8 << " bytes: " << today.str();
}

}  // namespace
