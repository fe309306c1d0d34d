#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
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

// A drawing as the deflater takes it: rows of `width` pixels, each a
// filter byte 0 then 00 00 00 FF for a black pixel and zeros for the others.
struct Drawing {
  int width;
  std::vector<std::vector<std::pair<int, int>>> rows;  // runs [begin, end) of black pixels

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const auto& row : rows) {
      const std::size_t start = out.size();
      out.resize(start + 1 + 4 * std::size_t(width), 0);
      for (const auto& [begin, end] : row) {
        for (int x = begin; x < end; ++x) out[start + 4 * std::size_t(x) + 4] = 0xFF;
      }
    }
    return out;
  }

  std::string deflate(const std::string& before = "") const {
    std::string stream = before;
    raster::DrawingDeflater d(static_cast<std::uint32_t>(width));
    raster::DrawingDeflater::Rows out = d.rows();
    for (const auto& row : rows) {
      for (const auto& [begin, end] : row) out(begin, end);
      out.endRow();
    }
    stream.append(d.finish(out));
    return stream;
  }
};

bool inflatesTo(const Drawing& drawing) {
  const std::vector<std::uint8_t> expected = drawing.bytes();
  std::vector<std::uint8_t> data;
  return inflateAll(drawing.deflate(), expected.size(), data) && data == expected;
}

constexpr int kMaxMatch = 258;

// The drawing deflater sends a gap of up to kMaxMatch + 1 zeros before a
// pixel's 0xFF as one entry of a table. Every gap a drawing can have, each
// in a drawing of its own: 4 j + 3 between pixels j >= 1 apart in a row
// (3 would be two pixels side by side, one run), and across k >= 1 row ends
// 4 m + k + 3, m being the a pixels after the last pixel, the x before the
// next one and the k - 1 whole rows between.
TEST(DrawingDeflater, EveryShortGap) {
  std::vector<bool> sent(kMaxMatch + 2);
  for (int w = 1; w <= 64; ++w) {
    for (int j = 1; j < w - 1 && 4 * j + 3 <= kMaxMatch + 1; ++j) {
      if (sent[std::size_t(4 * j + 3)]) continue;
      sent[std::size_t(4 * j + 3)] = true;
      EXPECT_TRUE(inflatesTo({w, {{{0, 1}, {j + 1, j + 2}}}})) << "width " << w << ", " << j;
    }
    for (int k = 1; k <= 8; ++k) {
      for (int a = 0; a < w; ++a) {
        for (int x = 0; x < w; ++x) {
          const int g = 4 * (a + x + (k - 1) * w) + k + 3;
          if (g > kMaxMatch + 1 || sent[std::size_t(g)]) continue;
          sent[std::size_t(g)] = true;
          Drawing drawing{w, {{{w - a - 1, w - a}}}};
          drawing.rows.resize(std::size_t(k) + 1);
          drawing.rows.back() = {{x, x + 1}};
          EXPECT_TRUE(inflatesTo(drawing)) << "gap " << g;
        }
      }
    }
  }
  // Every gap of 7 and more is among them but those of k >= 3 row ends
  // that no width has room for (10, 18) and those narrower than 1 (<= 6).
  for (int g = 7; g <= kMaxMatch + 1; ++g) {
    EXPECT_TRUE(sent[std::size_t(g)] || g == 10 || g == 18) << g;
  }
}

// Longer gaps are a literal zero, longest matches and a tail chosen by the
// rest, in one write or, when very long, more; a run's other pixels are one
// match or more. Random drawings of several widths, with blank rows, until
// every rest, a very long gap and every run length up to 200 have been sent.
TEST(DrawingDeflater, LongGapsOfEveryRestAndRunsOfPixels) {
  std::vector<bool> rests(kMaxMatch), runs(201);
  bool veryLong = false;
  auto covered = [&] {
    return std::all_of(rests.begin(), rests.end(), [](bool b) { return b; }) &&
           std::all_of(runs.begin() + 1, runs.end(), [](bool b) { return b; }) && veryLong;
  };
  std::mt19937 rng(5);
  const int widths[] = {1, 2, 3, 5, 64, 65, 129, 300, 1000};
  for (int round = 0; round < 400 && !covered(); ++round) {
    Drawing drawing{widths[round % std::size(widths)], {}};
    const auto rowBytes = std::uint64_t(1 + 4 * drawing.width);
    std::uint64_t lastFF = 0;  // offset of the byte after the last 0xFF
    const int rowCount = 1 + int(rng() % 40);
    for (int y = 0; y < rowCount; ++y) {
      auto& row = drawing.rows.emplace_back();
      if (rng() % 8 == 0) {  // a blank stretch: a few rows, or a great many
        const int blank = rng() % 4 ? 1 + int(rng() % 3) : 100 + int(rng() % 400);
        drawing.rows.resize(drawing.rows.size() + std::size_t(blank));
        continue;
      }
      const std::uint64_t rowStart = drawing.rows.size() - 1;
      for (int x = int(rng() % 3 ? rng() % 70 : rng() % 400); x < drawing.width;) {
        const int n = std::min(drawing.width - x, 1 + int(rng() % (rng() % 4 ? 70 : 300)));
        const std::uint64_t ff = rowStart * rowBytes + 4 * std::uint64_t(x) + 4;
        const std::uint64_t gap = ff - lastFF;
        if (gap > std::uint64_t(kMaxMatch + 1)) {
          rests[(gap - 1) % kMaxMatch] = true;
          veryLong = veryLong || gap > 30 * kMaxMatch;
        }
        if (n < int(runs.size())) runs[std::size_t(n)] = true;
        row.emplace_back(x, x + n);
        lastFF = ff + 4 * std::uint64_t(n - 1) + 1;
        x += n + 1 + int(rng() % 3 ? rng() % 20 : rng() % 200);
      }
    }
    ASSERT_TRUE(inflatesTo(drawing)) << "round " << round;
  }
  auto missing = [](const std::vector<bool>& seen, std::size_t from) {
    std::string list;
    for (std::size_t i = from; i < seen.size(); ++i) {
      if (!seen[i]) {
        list += ' ';
        list += std::to_string(i);
      }
    }
    return list;
  };
  EXPECT_TRUE(covered()) << "rests not sent:" << missing(rests, 0)
                         << "\nruns not sent:" << missing(runs, 1)
                         << "\nvery long gap: " << veryLong;
}

// The stream ends on the zeros after the last pixel whatever their number:
// none, a few, one match and more; put after other bytes, it stays whole.
TEST(DrawingDeflater, EndsOnEveryShortRunOfZeros) {
  for (int width = 1; width < 150; ++width) {
    for (int x = std::max(0, width - 3); x < width; ++x) {
      for (int blankRows : {0, 1}) {
        Drawing drawing{width, {{{x, x + 1}}}};
        drawing.rows.resize(std::size_t(1 + blankRows));
        const std::string stream = drawing.deflate("already here");
        const std::vector<std::uint8_t> expected = drawing.bytes();
        std::vector<std::uint8_t> data;
        ASSERT_EQ(stream.compare(0, 12, "already here"), 0);
        ASSERT_TRUE(inflateAll(stream.substr(12), expected.size(), data)) << width << " " << x;
        EXPECT_TRUE(data == expected) << width << " " << x;
      }
    }
  }
}

// SparseAdler32 against zlib's Adler-32 over the same rows laid out: single
// marks, runs of marks at every step, and blank rows.
TEST(SparseAdler32, MatchesZlibOverTheBytesLaidOut) {
  struct Layout {
    std::uint8_t value;
    std::uint64_t rowBytes, first, step;
    // per row: runs (place, count); an empty row has no marks
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> rows;
  };
  const std::vector<Layout> cases = {
      {1, 1, 0, 1, {}},
      {1, 1, 0, 1, {{{0, 1}}}},
      {0xFF, 9, 4, 4, {{{0, 1}}, {}, {{1, 1}}, {{0, 2}}}},
      {0xFF, 4 * 700 + 1, 4, 4, {{{3, 1}, {5, 65}, {100, 600}}, {}, {}, {{0, 700}}}},
      {0x80, 70000, 3, 3, {{{0, 20000}, {22000, 1}}, {{1, 1}}, {{0, 23332}}}},
      {0x11, 200000, 7, 1, {{{0, 65536}, {70000, 100000}}, {{199992, 1}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Layout& c = cases[i];
    raster::SparseAdler32 sparse(c.value, c.rowBytes, c.first, c.step);
    std::vector<std::uint8_t> bytes;
    for (const auto& row : c.rows) {
      const std::size_t start = bytes.size();
      bytes.resize(start + c.rowBytes, 0);
      for (const auto& [place, count] : row) {
        if (count == 1) {
          sparse.add(place);
        } else {
          sparse.add(place, count);
        }
        for (std::uint64_t k = 0; k < count; ++k) {
          bytes.at(start + c.first + (place + k) * c.step) = c.value;
        }
      }
      sparse.endRow();
    }
    const uLong want = adler32_z(adler32(0, nullptr, 0), bytes.data(), bytes.size());
    EXPECT_EQ(sparse.value(), want) << "case " << i;
  }
}

// Sums far too large to lay out, past the bound where they are reduced,
// against the checksum's definition in exact 128-bit arithmetic.
TEST(SparseAdler32, StaysExactPastItsReduction) {
  constexpr std::uint64_t kBase = 65521;
  constexpr std::uint64_t kRowBytes = std::uint64_t{1} << 32, kFirst = 4, kStep = 1;
  constexpr std::uint64_t kPlaces = (std::uint64_t{1} << 31) - 1;
  raster::SparseAdler32 sparse(0xFF, kRowBytes, kFirst, kStep);
  unsigned __int128 marks = 0, weighted = 0;  // sum(x_i) / 0xFF and sum(i x_i) / 0xFF
  std::uint64_t rows = 0;
  auto markRow = [&](std::uint64_t n) {  // places 0 .. n-1 of the row
    sparse.add(0, n);
    marks += n;
    weighted += (unsigned __int128)n * (rows * kRowBytes + kFirst) +
                (unsigned __int128)kStep * n * (n - 1) / 2;
  };
  sparse.skipRows(std::uint64_t{1} << 30);
  rows += std::uint64_t{1} << 30;
  for (int r = 0; r < 10; ++r) {  // unreduced, the sums would pass 2^64
    markRow(kPlaces - std::uint64_t(r));
    sparse.endRow();
    ++rows;
  }
  const unsigned __int128 size = (unsigned __int128)rows * kRowBytes;
  const std::uint64_t sum = std::uint64_t(marks * 0xFF % kBase);
  const std::uint64_t n = std::uint64_t(size % kBase);
  const std::uint64_t w = std::uint64_t(weighted % kBase * 0xFF % kBase);
  const std::uint64_t a = (1 + sum) % kBase;
  const std::uint64_t b = (n + n * sum % kBase + kBase - w) % kBase;
  EXPECT_EQ(sparse.value(), std::uint32_t(b << 16 | a));
}

}  // namespace
