#include "raster/canvas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using raster::Canvas;
using raster::Color;

// Columns [begin, end) of row y that hold every pixel written in it, from
// the runs the encoder walks; empty (begin == end) for a row never written.
struct Span {
  int begin = 0;
  int end = 0;
  bool empty() const noexcept { return begin >= end; }
};

Span spanOf(const Canvas& c, int y) {
  Span s{-1, 0};
  c.forEachWrittenRun(y, [&](int begin, int end) {
    if (s.begin < 0) s.begin = begin;
    s.end = end;
  });
  if (s.begin < 0) return {};
  return s;
}

int countDrawn(const Canvas& c) {
  int n = 0;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) n += c.at(x, y) != raster::kTransparent;
  }
  return n;
}

TEST(Canvas, FreshCanvasIsTransparentEvenOnReusedMemory) {
  // Drawing over a whole canvas and dropping it leaves dirty memory for the
  // next one of the same size, which must still read as transparent.
  for (int round = 0; round < 3; ++round) {
    {
      Canvas dirty(40, 30);
      for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) dirty.set(x, y, {1, 2, 3, 255});
      }
    }
    Canvas fresh(40, 30);
    EXPECT_EQ(fresh.width(), 40);
    EXPECT_EQ(fresh.height(), 30);
    EXPECT_EQ(countDrawn(fresh), 0);
    EXPECT_TRUE(spanOf(fresh, 0).empty());
  }
}

TEST(Canvas, WritesOverwriteAllChannelsWithoutBlending) {
  Canvas c(4, 3);
  c.set(1, 2, raster::kBlack);
  c.set(1, 2, Color{10, 20, 30, 40});
  EXPECT_EQ(c.at(1, 2), (Color{10, 20, 30, 40}));
  c.set(1, 2, raster::kTransparent);
  EXPECT_EQ(c.at(1, 2), raster::kTransparent);
  c.set(3, 0, Color{5, 0, 0, 0});  // stored as given, even if no premultiplied colour is like it
  EXPECT_EQ(c.at(3, 0), (Color{5, 0, 0, 0}));
}

TEST(Canvas, WritesOutsideTheBoundsAreIgnored) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Point {
    std::int64_t x, y;
  };
  // Beyond the edges, at the 64-bit extremes, and at values that a cut to
  // 32 bits would fold back into the canvas.
  const Point outside[] = {{-1, 0},
                           {0, -1},
                           {7, 0},
                           {0, 5},
                           {7, 5},
                           {kMin, 0},
                           {0, kMin},
                           {kMax, 0},
                           {0, kMax},
                           {1LL << 32, 1},
                           {1, (1LL << 32) + 2},
                           {-(1LL << 32), 0},
                           {(1LL << 32) + 3, (1LL << 32) + 3}};
  Canvas c(7, 5);
  for (const Point& p : outside) c.set(p.x, p.y, raster::kBlack);
  EXPECT_EQ(countDrawn(c), 0);
  for (int y = 0; y < 5; ++y) EXPECT_TRUE(spanOf(c, y).empty()) << "row " << y;

  // The last column and row are inside.
  c.set(6, 4, raster::kBlack);
  c.set(0, 0, raster::kBlack);
  EXPECT_EQ(c.at(6, 4), raster::kBlack);
  EXPECT_EQ(c.at(0, 0), raster::kBlack);
  EXPECT_EQ(countDrawn(c), 2);
  EXPECT_EQ(c.at(-1, 0), raster::kTransparent);
  EXPECT_EQ(c.at(7, 4), raster::kTransparent);
}

TEST(Canvas, SpansGrowToCoverEveryWriteAndUnwrittenPixelsStayTransparent) {
  {
    Canvas dirty(64, 2);  // leave non-zero bytes behind for the canvas below
    for (int x = 0; x < 64; ++x) dirty.set(x, 1, {9, 9, 9, 255});
  }
  Canvas c(64, 2);
  const int columns[] = {30, 10, 50, 31, 0, 63};
  const Span expected[] = {{30, 31}, {10, 31}, {10, 51}, {10, 51}, {0, 51}, {0, 64}};
  for (int i = 0; i < 6; ++i) {
    c.set(columns[i], 1, raster::kBlack);
    EXPECT_EQ(spanOf(c, 1).begin, expected[i].begin) << "after writing column " << columns[i];
    EXPECT_EQ(spanOf(c, 1).end, expected[i].end) << "after writing column " << columns[i];
    // Everything in the span that was not written reads as transparent.
    for (int x = spanOf(c, 1).begin; x < spanOf(c, 1).end; ++x) {
      const bool written = std::find(columns, columns + i + 1, x) != columns + i + 1;
      EXPECT_EQ(c.at(x, 1), written ? raster::kBlack : raster::kTransparent) << "column " << x;
    }
  }
  EXPECT_TRUE(spanOf(c, 0).empty());
  EXPECT_EQ(countDrawn(c), 6);
}

TEST(Canvas, KeepsOneColourUntilASecondOneOrARowIsAskedFor) {
  const Color red{200, 0, 0, 255};
  for (const bool askForARow : {false, true}) {
    Canvas c(70, 3);  // rows span two words of bits
    EXPECT_EQ(c.singleColour(), raster::kTransparent);
    for (int x : {0, 63, 64, 69}) c.set(x, 1, raster::kBlack);
    c.set(5, 2, raster::kBlack);
    EXPECT_EQ(c.singleColour(), raster::kBlack);
    if (askForARow) {
      const std::uint8_t* row = c.rowBytes(1);  // lays the pixels out
      EXPECT_EQ(row[63 * 4 + 3], 255);
      EXPECT_EQ(c.singleColour(), std::nullopt);
    }
    c.set(64, 1, red);  // over a black one
    c.set(6, 2, red);
    c.set(7, 2, raster::kBlack);  // the first colour again, after the change
    EXPECT_EQ(c.singleColour(), std::nullopt);
    const struct {
      int x, y;
      Color expected;
    } pixels[] = {
        {0, 1, raster::kBlack},  {63, 1, raster::kBlack},      {64, 1, red},
        {69, 1, raster::kBlack}, {5, 2, raster::kBlack},       {6, 2, red},
        {7, 2, raster::kBlack},  {1, 1, raster::kTransparent}, {5, 0, raster::kTransparent}};
    for (const auto& p : pixels) {
      EXPECT_EQ(c.at(p.x, p.y), p.expected)
          << p.x << "," << p.y << (askForARow ? " (row asked)" : "");
      const std::uint8_t* row = c.rowBytes(p.y);
      if (p.expected != raster::kTransparent) {
        EXPECT_EQ(std::memcmp(row + p.x * 4, &p.expected, 4), 0) << p.x << "," << p.y;
      }
    }
  }
}

// What the walk over written pixels reports for a canvas drawn in black:
// runs as (begin, end), and a stretch of rows ended as (-n, 0).
using Events = std::vector<std::pair<int, int>>;

Events walkEvents(const Canvas& c) {
  struct Recorder {
    Events events;
    void operator()(int begin, int end) { events.emplace_back(begin, end); }
    void endRows(int n) { events.emplace_back(-n, 0); }
  } r;
  c.forEachWrittenRunByRow(r);
  return r.events;
}

// The runs of row y, read pixel by pixel.
Events pixelRuns(const Canvas& c, int y) {
  Events runs;
  for (int x = 0; x < c.width(); ++x) {
    if (c.at(x, y) == raster::kTransparent) continue;
    if (!runs.empty() && runs.back().second == x) {
      ++runs.back().second;
    } else {
      runs.emplace_back(x, x + 1);
    }
  }
  return runs;
}

// What the walk should report: each row with runs ends the rows before it
// back to the last such row (or to the first row), and the last stretch is
// ended after the walk.
Events expectedEvents(const Canvas& c) {
  Events events;
  int current = 0;
  for (int y = 0; y < c.height(); ++y) {
    const Events runs = pixelRuns(c, y);
    if (runs.empty()) continue;
    if (y > current) events.emplace_back(current - y, 0);
    current = y;
    events.insert(events.end(), runs.begin(), runs.end());
  }
  events.emplace_back(current - c.height(), 0);
  return events;
}

TEST(Canvas, WalkSendsEachRunOnceAcrossWordsAndEndsBlankRowsTogether) {
  // Runs [begin, end) drawn on rows of a canvas, chosen around the edges of
  // the 64-pixel words: runs that stop at a word's end, go on into the next
  // word or through whole words, and rows whose first pixel follows a row
  // whose last word ends in a written pixel.
  struct Run {
    int y, begin, end;
  };
  struct Case {
    const char* name;
    int width, height;
    std::vector<Run> runs;
  };
  const Case cases[] = {
      {"nothing", 70, 4, {}},
      {"one pixel on the last row", 70, 4, {{3, 69, 70}}},
      {"the last bit of a word, then the first of the next", 200, 2, {{0, 63, 64}, {0, 64, 65}}},
      {"a run ending at a word's end", 200, 1, {{0, 60, 64}, {0, 66, 67}}},
      {"a run from a word's first bit", 200, 1, {{0, 64, 66}, {0, 70, 71}}},
      {"through two whole words", 300, 3, {{1, 10, 200}, {1, 201, 202}}},
      {"whole rows, width a multiple of 64", 128, 3, {{0, 0, 128}, {1, 0, 1}, {2, 127, 128}}},
      {"whole rows, one pixel past a word", 65, 3, {{0, 0, 65}, {1, 0, 65}}},
      {"blank rows between and after", 64, 9, {{0, 5, 6}, {4, 63, 64}, {5, 0, 64}}},
      {"many blank rows over several groups of words", 300, 90, {{2, 1, 2}, {80, 250, 300}}},
      {"one column", 1, 5, {{1, 0, 1}, {2, 0, 1}, {4, 0, 1}}},
  };
  for (const Case& k : cases) {
    Canvas c(k.width, k.height);
    for (const Run& r : k.runs) {
      for (int x = r.begin; x < r.end; ++x) c.set(x, r.y, raster::kBlack);
    }
    EXPECT_EQ(walkEvents(c), expectedEvents(c)) << k.name;
    for (int y = 0; y < k.height; ++y) {
      Events row;
      c.forEachWrittenRun(y, [&](int begin, int end) { row.emplace_back(begin, end); });
      EXPECT_EQ(row, pixelRuns(c, y)) << k.name << ", row " << y;
    }
  }

  // Random pixels and runs, on widths around the words' size.
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 300; ++i) {
    const int width = pick(0, 1) ? 64 * pick(1, 3) + pick(-1, 1) : pick(1, 300);
    Canvas c(width, pick(1, 70));
    for (int n = pick(0, 40); n-- > 0;) {
      const int y = pick(0, c.height() - 1);
      for (int x = pick(0, width - 1), len = pick(1, 1 + pick(0, 1) * 150); len-- > 0 && x < width;
           ++x) {
        c.set(x, y, raster::kBlack);
      }
    }
    ASSERT_EQ(walkEvents(c), expectedEvents(c)) << "case " << i << ", width " << width;
  }
}

TEST(Canvas, RejectsEmptyOrNegativeSizes) {
  EXPECT_THROW(Canvas(0, 5), std::invalid_argument);
  EXPECT_THROW(Canvas(5, 0), std::invalid_argument);
  EXPECT_THROW(Canvas(-3, 5), std::invalid_argument);
  EXPECT_NO_THROW(Canvas(1, 1));
}

}  // namespace
