#include "drawing/koch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "penwalker/penwalker.hpp"
#include "raster/canvas.hpp"

namespace {

using drawing::koch;
using drawing::kochSnowflake;
using drawing::kochSnowflakeFits;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct FitsCase {
  std::int64_t livello;
  std::int64_t steps;
  bool fits;
};

TEST(KochSnowflakeFitsTest, LimitIsExactAndNeverOverflows) {
  const FitsCase cases[] = {
      {0, 1, true},        {0, 5592405, true},  // 3 * 5592405 = 2^24 - 1
      {0, 5592406, false}, {1, 1398101, true},  // 12 * 1398101 = 2^24 - 4
      {1, 1398102, false}, {11, 1, true},       // 3 * 4^11 = 12582912
      {11, 2, false},      {12, 1, false},      // 3 * 4^12 > 2^24 whatever the length
      {30, 1, false},      {31, 1, false},     {32, 1, false},
      {kMax, 1, false},    {0, kMax, false},   {11, kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kochSnowflakeFits(c.livello, c.steps), c.fits)
        << "livello " << c.livello << ", steps " << c.steps;
  }
  // The same arithmetic holds right at the top of the 64-bit range.
  EXPECT_TRUE(kochSnowflakeFits(30, 1, std::int64_t{3} << 60));
  EXPECT_FALSE(kochSnowflakeFits(30, 2, std::int64_t{3} << 60));
  EXPECT_FALSE(kochSnowflakeFits(31, 1, kMax));
}

TEST(KochSnowflakeTest, LevelZeroClosesTheTriangle) {
  raster::Canvas canvas(800, 500);
  auto t = penwalker::NewPenwalker(canvas, {250, 420});
  kochSnowflake(t, 100, 0);
  // Three strokes of 100 bring the turtle back to the start row, a rounding
  // step short of the start column; the heading is left at about 2 pi.
  EXPECT_EQ(t.Pos.Y, 420.0);
  EXPECT_EQ(t.Pos.X, std::nextafter(250.0, 0.0));
  EXPECT_NEAR(t.Orientation, 2 * std::numbers::pi, 1e-12);
  // The first side runs straight up from the start.
  for (int y = 321; y <= 420; ++y) EXPECT_EQ(canvas.at(250, y), raster::kBlack) << "y " << y;
}

TEST(KochTest, BumpStandsToTheLeftOfTravel) {
  // One level-1 curve heading right (along +x): its bump rises above the
  // line, towards smaller y, and the turtle returns to its heading.
  raster::Canvas canvas(100, 100);
  auto t = penwalker::NewPenwalker(canvas, {10, 60});
  t.Right(1.5707963267948966);
  koch(t, 20, 1);
  EXPECT_NEAR(t.Orientation, 1.5707963267948966, 1e-12);
  EXPECT_NEAR(t.Pos.X, 70, 1e-9);
  EXPECT_NEAR(t.Pos.Y, 60, 1e-9);
  int topmost = 100;
  int bottommost = -1;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      if (canvas.at(x, y) == raster::kBlack) {
        topmost = std::min(topmost, y);
        bottommost = std::max(bottommost, y);
      }
    }
  }
  EXPECT_EQ(bottommost, 60);
  EXPECT_LT(topmost, 60 - 15);  // the apex is about 17.3 above the line
}

int blackPixels(const raster::Canvas& canvas) {
  int n = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) n += canvas.at(x, y) == raster::kBlack;
  }
  return n;
}

// A drawing that may be abandoned asks once per batch of strokes (a curve of
// at most 2^18 unit steps, or of six levels), draws the very same picture
// while told to go on, and stops at once when told not to.
TEST(KochSnowflakeTest, AsksBetweenBatchesAndStopsWhenNoLongerWanted) {
  struct Case {
    double lung;
    std::int64_t livello;
    int questions;  // asked while drawing the whole snowflake
  };
  const Case cases[] = {
      {3, 4, 3},     // one loop-level curve per side
      {1, 9, 3},     // 4^9 = 2^18 steps per side
      {1, 10, 12},   // its four level-9 curves per side
      {20, 7, 12},   // 4^7 * 20 steps a side: four level-6 curves
      {2.5, 9, 12},  // two whole steps a stroke: four level-8 curves a side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lung " << c.lung << ", livello " << c.livello);
    raster::Canvas plain(800, 500);
    auto p = penwalker::NewPenwalker(plain, {250, 420});
    kochSnowflake(p, c.lung, c.livello);

    raster::Canvas asked(800, 500);
    auto a = penwalker::NewPenwalker(asked, {250, 420});
    int questions = 0;
    EXPECT_TRUE(kochSnowflake(a, c.lung, c.livello, [&] { return ++questions > 0; }));
    EXPECT_EQ(questions, c.questions);
    EXPECT_EQ(a.Pos.X, p.Pos.X);
    EXPECT_EQ(a.Pos.Y, p.Pos.Y);
    EXPECT_EQ(a.Orientation, p.Orientation);
    for (int y = 0; y < 500; ++y) {
      for (int x = 0; x < 800; ++x) ASSERT_EQ(asked.at(x, y), plain.at(x, y)) << x << "," << y;
    }

    // Told no at the second question: one batch drawn, then nothing more.
    raster::Canvas stopped(800, 500);
    auto s = penwalker::NewPenwalker(stopped, {250, 420});
    questions = 0;
    EXPECT_FALSE(kochSnowflake(s, c.lung, c.livello, [&] { return ++questions < 2; }));
    EXPECT_EQ(questions, 2);
    EXPECT_GT(blackPixels(stopped), 0);
    EXPECT_LT(blackPixels(stopped), blackPixels(plain));
  }
}

}  // namespace
