#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "raster/drawing_deflate.hpp"
#include "raster/sparse_adler32.hpp"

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

void appendBlack(std::vector<std::uint8_t>& data, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) data.insert(data.end(), {0, 0, 0, 0xFF});
}

// The drawing deflater is fed only what a picture gives it: zeros and black
// pixels. These cases take each of its ways of sending a gap (short, long
// with a rest of 0, 1, 2 or more after the longest matches, and longer than
// one write of longest matches holds) and of sending a run of pixels (one,
// one match of copies, and longer, with every rest).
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
    const std::uint64_t n = 1 + rng() % (rng() % 4 ? 70 : 800);
    d.addBlackPixels(n);
    appendBlack(expected, n);
  }
  for (std::uint64_t n = 60; n < 200; ++n) {  // every rest of copies past one match
    d.addZeros(1);
    expected.push_back(0);
    d.addBlackPixels(n);
    appendBlack(expected, n);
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
    d.addBlackPixels(1);
    d.addZeros(zeros);
    d.finish();
    std::vector<std::uint8_t> expected(zeros + 4, 0);
    expected[3] = 0xFF;
    std::vector<std::uint8_t> data;
    ASSERT_EQ(stream.compare(0, 12, "already here"), 0);
    ASSERT_TRUE(inflateAll(stream.substr(12), expected.size(), data)) << zeros;
    EXPECT_TRUE(data == expected) << zeros;
  }
}

// SparseAdler32 against zlib's Adler-32 over the same bytes laid out: single
// bytes, runs at every step, and runs long enough (2^16 copies and more) to
// take the reduced form.
TEST(SparseAdler32, MatchesZlibOverTheBytesLaidOut) {
  struct Run {
    std::uint64_t gap;  // zeros before the run
    std::uint8_t value;
    std::uint64_t step;
    std::uint64_t count;
  };
  const std::vector<std::vector<Run>> cases = {
      {},
      {{0, 1, 1, 1}},
      {{5, 0xFF, 4, 1}, {3, 0xFF, 4, 65}, {70000, 7, 1, 3}},
      {{0, 0xFF, 4, 65535}, {1, 0xFF, 4, 65536}, {2, 0x80, 3, 65537}},
      {{65520, 0xFF, 255, 1000}, {131042, 0xFF, 4, 200000}, {9, 0x11, 2, 131071}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    raster::SparseAdler32 sparse;
    std::vector<std::uint8_t> bytes;
    for (const Run& r : cases[i]) {
      bytes.insert(bytes.end(), r.gap, 0);
      sparse.add(r.value, bytes.size(), r.step, r.count);
      for (std::uint64_t k = 0; k < r.count; ++k) {
        bytes.push_back(r.value);
        if (k + 1 < r.count) bytes.insert(bytes.end(), r.step - 1, 0);
      }
    }
    bytes.insert(bytes.end(), 12345, 0);
    const uLong want = adler32_z(adler32(0, nullptr, 0), bytes.data(), bytes.size());
    EXPECT_EQ(sparse.value(bytes.size()), want) << "case " << i;
  }
}

}  // namespace
