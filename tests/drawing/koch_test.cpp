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

}  // namespace
