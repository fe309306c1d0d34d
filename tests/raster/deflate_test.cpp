#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "raster/drawing_deflate.hpp"

namespace {

// Inflates a whole zlib stream with zlib, which also checks its Adler-32.
bool inflateAll(const std::string& stream, std::size_t size, std::vector<std::uint8_t>& data) {
  data.assign(size + 1, 0xAA);  // one byte more: a longer result shows
  uLongf got = static_cast<uLongf>(data.size());
  const int rc = uncompress(data.data(), &got, reinterpret_cast<const Bytef*>(stream.data()),
                            static_cast<uLong>(stream.size()));
  data.resize(got);
  return rc == Z_OK;
}

// The drawing deflater is fed only what a picture gives it (zeros, 0xFF,
// copies of 00 00 00 FF); these cases take each of its ways of sending a
// gap: short, long with a rest of 0, 1, 2 or more after the longest
// matches, and longer than one write of longest matches holds.
TEST(DrawingDeflater, GapsOfEveryLengthAndRunsOfPixels) {
  std::vector<std::uint64_t> gaps;
  for (std::uint64_t g = 0; g <= 3 * 258 + 10; ++g) gaps.push_back(g);
  for (std::uint64_t g : {5000u, 20000u, 66047u, 66048u, 66049u, 1000000u}) gaps.push_back(g);
  std::mt19937 rng(5);
  std::string stream;
  raster::DrawingDeflater d(stream);
  std::vector<std::uint8_t> expected;
  for (std::uint64_t gap : gaps) {
    d.addZeros(gap);
    expected.insert(expected.end(), gap, 0);
    if (rng() % 2) {
      d.addFF();
      expected.push_back(0xFF);
    } else {  // whole pixels, past one write of copies now and then
      const std::uint64_t n = 1 + rng() % (rng() % 4 ? 70 : 300);
      d.addBlackPixels(n);
      for (std::uint64_t i = 0; i < n; ++i) expected.insert(expected.end(), {0, 0, 0, 0xFF});
    }
    // Now and then the bytes of a black pixel and copies of it.
    if (rng() % 3 == 0) {
      const std::uint64_t copies = rng() % 2 ? rng() % 70 : rng() % 700;
      d.addZeros(3);
      d.addFF();
      d.addBlackRepeats(copies);
      for (std::uint64_t i = 0; i <= copies; ++i) expected.insert(expected.end(), {0, 0, 0, 0xFF});
    }
  }
  d.addZeros(77);
  expected.insert(expected.end(), 77, 0);
  d.finish();
  std::vector<std::uint8_t> data;
  ASSERT_TRUE(inflateAll(stream, expected.size(), data));
  EXPECT_TRUE(data == expected);
}

TEST(DrawingDeflater, EndsOnEveryShortRunOfZeros) {
  for (std::uint64_t zeros = 0; zeros < 600; ++zeros) {
    std::string stream = "already here";
    raster::DrawingDeflater d(stream);
    d.addFF();
    d.addZeros(zeros);
    d.finish();
    std::vector<std::uint8_t> expected(zeros + 1, 0);
    expected[0] = 0xFF;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(stream.compare(0, 12, "already here"), 0);
    ASSERT_TRUE(inflateAll(stream.substr(12), expected.size(), data)) << zeros;
    EXPECT_TRUE(data == expected) << zeros;
  }
}

}  // namespace
