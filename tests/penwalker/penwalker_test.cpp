#include "penwalker/penwalker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "raster/canvas.hpp"

namespace {

using penwalker::NewPenwalker;
using penwalker::Penwalker;
using raster::Canvas;

using Pixel = std::pair<int, int>;  // (x, y)
constexpr Pixel kNoWrite{-1, -1};

std::set<Pixel> drawnPixels(const Canvas& c) {
  std::set<Pixel> drawn;
  for (int y = 0; y < c.height(); ++y) {
    for (int x = 0; x < c.width(); ++x) {
      if (c.at(x, y) != raster::kTransparent) drawn.insert({x, y});
    }
  }
  return drawn;
}

// Walks a turtle one unit step at a time, each step in a colour of its own,
// and reads back from the canvas which pixel every step wrote, so that even a
// write over an earlier one shows. Only the window [x0, x1] x [y0, y1] is
// compared after each step; tests check separately that nothing was drawn
// outside it.
class StepRecorder {
 public:
  StepRecorder(Penwalker& t, int x0, int y0, int x1, int y1)
      : t_(t), x0_(x0), y0_(y0), x1_(x1), y1_(y1) {}

  std::vector<Pixel> steps(int n) {
    std::vector<Pixel> writes;
    for (int i = 0; i < n; ++i) {
      ++serial_;
      t_.Color = {std::uint8_t(serial_), std::uint8_t(serial_ >> 8), 0, 255};
      t_.Forward(1);
      Pixel written = kNoWrite;
      for (int y = y0_; y <= y1_; ++y) {
        for (int x = x0_; x <= x1_; ++x) {
          if (t_.Image.at(x, y) != t_.Color) continue;
          EXPECT_EQ(written, kNoWrite) << "one step wrote two pixels";
          written = {x, y};
        }
      }
      writes.push_back(written);
    }
    return writes;
  }

 private:
  Penwalker& t_;
  int x0_, y0_, x1_, y1_;
  int serial_ = 0;
};

std::vector<Pixel> column(int x, int fromY, int toY) {
  std::vector<Pixel> v;
  for (int y = fromY; fromY <= toY ? y <= toY : y >= toY; y += fromY <= toY ? 1 : -1) {
    v.push_back({x, y});
  }
  return v;
}

std::vector<Pixel> row(int y, int fromX, int toX) {
  std::vector<Pixel> v;
  for (int x = fromX; x <= toX; ++x) v.push_back({x, y});
  return v;
}

TEST(Penwalker, StartsUpBlackPenDownAndTurnsWithoutWrapping) {
  Canvas c(10, 10);
  Penwalker t = NewPenwalker(c, {3.5, -2});
  EXPECT_EQ(&t.Image, &c);
  EXPECT_EQ(t.Pos.X, 3.5);
  EXPECT_EQ(t.Pos.Y, -2);
  EXPECT_EQ(t.Orientation, 0);
  EXPECT_EQ(t.Color, raster::kBlack);
  EXPECT_TRUE(t.Pen);
  t.Right(1.5);
  EXPECT_EQ(t.Orientation, 1.5);
  t.Left(4);
  EXPECT_EQ(t.Orientation, -2.5);
  t.Right(10);
  EXPECT_EQ(t.Orientation, 7.5);  // never brought back into [0, 2 pi)
}

TEST(Penwalker, TriangleStrokeByStroke) {
  Canvas canvas(500, 500);
  Penwalker t = NewPenwalker(canvas, {250, 250});
  StepRecorder rec(t, 240, 140, 360, 260);

  EXPECT_EQ(rec.steps(100), column(250, 250, 151));
  EXPECT_EQ(t.Pos.X, 250);
  EXPECT_EQ(t.Pos.Y, 150);

  t.Right(1.5707963267948966);
  EXPECT_EQ(rec.steps(100), row(150, 250, 349));
  // cos(pi/2) is not 0 in doubles, but too small to move y off 150.
  EXPECT_EQ(t.Pos.X, 350);
  EXPECT_EQ(t.Pos.Y, 150);

  t.Right(2.356194490192345);
  const std::vector<Pixel> diagonal = rec.steps(141);
  EXPECT_EQ(diagonal[0], Pixel(350, 150));
  EXPECT_EQ(diagonal[1], Pixel(349, 150));  // over a pixel of the second stroke
  EXPECT_EQ(diagonal[140], Pixel(251, 248));
  EXPECT_EQ(std::set<Pixel>(diagonal.begin(), diagonal.end()).size(), 100u);
  EXPECT_EQ(std::count(diagonal.begin(), diagonal.end(), kNoWrite), 0);
  EXPECT_NEAR(t.Pos.X, 250.298, 5e-4);
  EXPECT_NEAR(t.Pos.Y, 249.702, 5e-4);
  EXPECT_EQ(canvas.at(250, 250).a, 255);  // from the first stroke, not the end point

  // 341 writes over 299 pixels, nothing outside the triangle's box.
  const std::set<Pixel> drawn = drawnPixels(canvas);
  EXPECT_EQ(drawn.size(), 299u);
  for (const auto& [x, y] : drawn) {
    EXPECT_TRUE(x >= 250 && x <= 350 && y >= 150 && y <= 250) << x << "," << y;
  }

  // Whole strokes do exactly what their unit steps did: the same pixels and
  // the very same end point, 141 steps for the diagonal.
  Canvas whole(500, 500);
  Penwalker u = NewPenwalker(whole, {250, 250});
  u.Forward(100);
  u.Right(1.5707963267948966);
  u.Forward(100);
  u.Right(2.356194490192345);
  u.Forward(141.4213562373095);
  EXPECT_EQ(drawnPixels(whole), drawn);
  EXPECT_EQ(u.Pos.X, t.Pos.X);
  EXPECT_EQ(u.Pos.Y, t.Pos.Y);
  EXPECT_EQ(u.Orientation, t.Orientation);
  for (const auto& [x, y] : drawn) ASSERT_EQ(whole.at(x, y), raster::kBlack);
}

TEST(Penwalker, DistancesThatMakeNoWholeStepChangeNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double distances[] = {0,
                              0.99,
                              -0.5,
                              -5,
                              -1e300,
                              std::nan(""),
                              inf,
                              -inf,
                              1e19,
                              -1e19,
                              9223372036854775808.0,
                              -9223372036854775808.0 * 2};
  for (const double d : distances) {
    Canvas c(20, 20);
    Penwalker t = NewPenwalker(c, {10.25, 10.75});
    t.Right(0.3);
    t.Forward(d);
    EXPECT_EQ(t.Pos.X, 10.25) << d;
    EXPECT_EQ(t.Pos.Y, 10.75) << d;
    EXPECT_EQ(t.Orientation, 0.3) << d;
    EXPECT_TRUE(drawnPixels(c).empty()) << d;
  }
}

TEST(Penwalker, FractionOfADistanceIsLostFromTrailAndPosition) {
  Canvas c(20, 20);
  Penwalker t = NewPenwalker(c, {10, 10});
  t.Forward(2.9);
  EXPECT_EQ(t.Pos.X, 10);
  EXPECT_EQ(t.Pos.Y, 8);
  EXPECT_EQ(drawnPixels(c), (std::set<Pixel>{{10, 10}, {10, 9}}));
}

TEST(Penwalker, PenUpMovesWithoutWriting) {
  Canvas c(20, 20);
  Penwalker t = NewPenwalker(c, {5, 15});
  t.Pen = false;
  t.Forward(10);
  EXPECT_EQ(t.Pos.X, 5);
  EXPECT_EQ(t.Pos.Y, 5);
  EXPECT_TRUE(drawnPixels(c).empty());
  t.Pen = true;
  t.Forward(1);
  EXPECT_EQ(drawnPixels(c), (std::set<Pixel>{{5, 5}}));
}

TEST(Penwalker, CoordinatesTruncateTowardZero) {
  constexpr double kRight = 1.5707963267948966;
  constexpr double kDown = 3.141592653589793;
  struct Case {
    double x, y, orientation;
    std::vector<Pixel> writes;
  };
  const Case cases[] = {
      {-0.5, 5.5, kRight, {{0, 5}, {0, 5}, {1, 5}}},  // -0.5 and 0.5 both fall in column 0
      {5.5, -0.7, kDown, {{5, 0}, {5, 0}, {5, 1}}},   // likewise for rows
      {-1, 5, kRight, {kNoWrite, {0, 5}, {1, 5}}},    // -1 is outside
      {-1.5, 5, kRight, {kNoWrite, {0, 5}, {0, 5}}},  // -1.5, -0.5, 0.5
      {6.9, 7.9, 0, {{6, 7}, {6, 6}, {6, 5}}},
  };
  for (const Case& k : cases) {
    Canvas c(8, 8);
    Penwalker t = NewPenwalker(c, {k.x, k.y});
    t.Right(k.orientation);
    StepRecorder rec(t, 0, 0, 7, 7);
    EXPECT_EQ(rec.steps(3), k.writes) << "from " << k.x << "," << k.y;
  }
}

TEST(Penwalker, CoordinatesBeyondSixtyFourBitsWriteNothing) {
  // 2^64 folded into 64 bits would be column 0; 2^63 would wrap negative.
  const double starts[][2] = {
      {18446744073709551616.0, 3}, {3, 18446744073709551616.0},
      {9223372036854775808.0, 3},  {-18446744073709551616.0, 3},
      {std::nan(""), 3},           {3, std::numeric_limits<double>::infinity()}};
  for (const auto& s : starts) {
    Canvas c(8, 8);
    Penwalker t = NewPenwalker(c, {s[0], s[1]});
    t.Right(0.5);
    t.Forward(3);
    EXPECT_TRUE(drawnPixels(c).empty()) << s[0] << "," << s[1];
  }
}

TEST(Penwalker, TruncationToSixtyFourBits) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::int64_t> cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {-0.7, 0},
      {0.99, 0},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {-9223372036854774784.0, -9223372036854774784},
      {9223372036854775808.0, kMin},  // 2^63
      {-9223372036854775808.0, kMin},
      {1e300, kMin},
      {inf, kMin},
      {-inf, kMin},
      {std::nan(""), kMin},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(penwalker::truncToInt64(in), out) << in;
}

// Each stroke takes the sine and cosine of the exact heading, however many
// headings a drawing uses and in whatever order it comes back to them: the
// end point matches steps computed here from the functions themselves.
// Strokes of one step with the pen down take a path of their own; the others
// share one.
TEST(Penwalker, EveryHeadingMovesByItsOwnSineAndCosine) {
  Canvas c(1, 1);
  Penwalker t = NewPenwalker(c, {0, 0});
  double x = 0, y = 0;
  double lastNew = 0;
  std::uint64_t state = 1;
  for (int i = 0; i < 5000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Few headings, revisited, mixed with many that are each new and with
    // near neighbours of those, a few units in the last place away, as a
    // long drawing's drifting heading gives.
    double heading = double(state >> 60) * 0.7;
    if (i % 3 == 0) {
      heading = lastNew = double(state >> 11) * 0x1p-50;
    } else if (i % 6 == 1) {
      heading = lastNew;
      for (std::uint64_t ulps = 1 + (state >> 62); ulps > 0; --ulps) {
        heading = std::nextafter(heading, 100.0);
      }
    }
    const int steps = 1 + i % 2;
    t.Pen = i / 2 % 2 == 0;
    t.Orientation = heading;
    t.Forward(steps);
    for (int step = 0; step < steps; ++step) {
      x = std::sin(heading) + x;
      y = -std::cos(heading) + y;
    }
    ASSERT_EQ(t.Pos.X, x) << "stroke " << i << " heading " << heading;
    ASSERT_EQ(t.Pos.Y, y) << "stroke " << i << " heading " << heading;
  }
}

}  // namespace
