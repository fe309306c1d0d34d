// The Koch curve as drawn by the program against the same curve drawn by a
// plain turtle written here: recursion all the way down, every step taking
// the sine and cosine of the heading afresh, the position added to step by
// step. Every pixel and the turtle's final state must agree exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "drawing/koch.hpp"
#include "drawing/snowflake.hpp"
#include "penwalker/penwalker.hpp"
#include "raster/canvas.hpp"

namespace {

using drawing::koch;
using drawing::kochSnowflake;
using drawing::kSnowflakeHeight;
using drawing::kSnowflakeWidth;

struct PlainTurtle {
  raster::Canvas& image;
  double x;
  double y;
  double heading = 0;

  static std::int64_t trunc(double v) {
    // Values outside the signed 64-bit range, NaN included, write nowhere.
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return -1;
    return static_cast<std::int64_t>(v);
  }

  void forward(double dist) {
    const std::int64_t n = trunc(dist);
    for (std::int64_t i = 0; i < n; ++i) {
      image.set(trunc(x), trunc(y), raster::kBlack);
      const double s = std::sin(heading);
      const double c = std::cos(heading);
      x = s + x;
      y = -c + y;
    }
  }
  void right(double r) { heading = heading + r; }
  void left(double r) { right(-r); }

  void koch(double lung, std::int64_t livello) {
    if (livello == 0) {
      forward(lung);
      return;
    }
    koch(lung, livello - 1);
    left(1.0471975511965979);
    koch(lung, livello - 1);
    right(2.0943951023931957);
    koch(lung, livello - 1);
    left(1.0471975511965979);
    koch(lung, livello - 1);
  }

  void snowflake(double lung, std::int64_t livello) {
    for (int side = 0; side < 3; ++side) {
      koch(lung, livello);
      right(2.0943951023931957);
    }
  }
};

// Where the two canvases first differ, or "" when they agree on every pixel.
std::string firstDifference(const raster::Canvas& a, const raster::Canvas& b) {
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.at(x, y) != b.at(x, y)) {
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
      }
    }
  }
  return "";
}

struct Case {
  double lung;
  std::int64_t livello;
};

// Segments of one to four steps (walked inline), of more, with a fraction
// that is dropped, and too short to draw; levels that are walked as one loop
// and levels that recurse down to such loops. From level 8 on, the curve's
// loops of 4^6 strokes go out of the canvas's reach and come back to it, the
// last side ending where the first began.
constexpr Case kCases[] = {
    {1, 0},   {1, 1},   {1, 2},   {1, 3}, {1, 4},   {1, 5}, {1, 6}, {1, 7},   {2.5, 0}, {2.5, 1},
    {2.5, 3}, {2.5, 5}, {2.5, 7}, {3, 2}, {3, 4},   {3, 6}, {3, 7}, {1.9, 5}, {0.5, 4}, {10, 3},
    {100, 1}, {378, 0}, {1.5, 7}, {4, 3}, {4.9, 5}, {5, 4}, {1, 9}, {1, 10},  {2.5, 8}, {4, 8},
};

TEST(KochAgainstPlainTurtle, SnowflakesArePixelIdentical) {
  for (const Case& k : kCases) {
    raster::Canvas drawn(kSnowflakeWidth, kSnowflakeHeight);
    auto t = penwalker::NewPenwalker(drawn, {250, 420});
    kochSnowflake(t, k.lung, k.livello);

    raster::Canvas expected(kSnowflakeWidth, kSnowflakeHeight);
    PlainTurtle plain{expected, 250, 420};
    plain.snowflake(k.lung, k.livello);

    SCOPED_TRACE("lung " + std::to_string(k.lung) + ", livello " + std::to_string(k.livello));
    EXPECT_EQ(firstDifference(drawn, expected), "");
    EXPECT_EQ(t.Pos.X, plain.x);
    EXPECT_EQ(t.Pos.Y, plain.y);
    EXPECT_EQ(t.Orientation, plain.heading);
  }
}

// A single curve from an odd start: a fractional position, a heading that
// is no multiple of a third of a turn, partly off the canvas, after a turtle
// has already turned and drawn.
TEST(KochAgainstPlainTurtle, CurveFromAnyStartIsPixelIdentical) {
  for (const std::int64_t livello : {1, 4, 6, 7}) {
    raster::Canvas drawn(300, 200);
    auto t = penwalker::NewPenwalker(drawn, {-20.25, 150.75});
    t.Right(1.2345);
    t.Forward(7.5);
    koch(t, 1, livello);
    t.Left(0.5);
    koch(t, 2.5, livello - 1);
    t.Right(2);
    koch(t, 3, livello - 1);
    koch(t, 4, livello - 1);

    raster::Canvas expected(300, 200);
    PlainTurtle plain{expected, -20.25, 150.75};
    plain.right(1.2345);
    plain.forward(7.5);
    plain.koch(1, livello);
    plain.left(0.5);
    plain.koch(2.5, livello - 1);
    plain.right(2);
    plain.koch(3, livello - 1);
    plain.koch(4, livello - 1);

    SCOPED_TRACE("livello " + std::to_string(livello));
    EXPECT_EQ(firstDifference(drawn, expected), "");
    EXPECT_EQ(t.Pos.X, plain.x);
    EXPECT_EQ(t.Pos.Y, plain.y);
    EXPECT_EQ(t.Orientation, plain.heading);
  }
}

// The curve's strokes write through one pen for the whole loop: on a canvas
// that already holds another colour they must still overwrite every pixel
// they cross, and with the pen up write none.
TEST(KochAgainstPlainTurtle, OverAnotherColourAndWithThePenUp) {
  constexpr raster::Color kRed{255, 0, 0, 255};
  for (const bool penDown : {true, false}) {
    for (const double lung : {1.0, 3.0}) {
      raster::Canvas drawn(300, 200);
      raster::Canvas expected(300, 200);
      // A red stripe across the curve's path, written before it.
      for (int x = 0; x < 300; ++x) {
        drawn.set(x, 120, kRed);
        expected.set(x, 120, kRed);
      }
      auto t = penwalker::NewPenwalker(drawn, {10.5, 150.25});
      t.Right(1.3);
      t.Pen = penDown;
      koch(t, lung, 5);

      PlainTurtle plain{expected, 10.5, 150.25};
      plain.right(1.3);
      if (penDown) {
        plain.koch(lung, 5);
      } else {
        raster::Canvas scratch(300, 200);  // where the plain turtle's trail goes
        PlainTurtle mover{scratch, plain.x, plain.y, plain.heading};
        mover.koch(lung, 5);
        plain.x = mover.x;
        plain.y = mover.y;
        plain.heading = mover.heading;
      }

      SCOPED_TRACE(std::string(penDown ? "pen down" : "pen up") + ", lung " + std::to_string(lung));
      EXPECT_EQ(firstDifference(drawn, expected), "");
      EXPECT_EQ(drawn.at(0, 120), kRed);  // the stripe is there, where no stroke went
      int crossed = 0;                    // stripe pixels the curve wrote over
      for (int x = 0; x < 300; ++x) crossed += drawn.at(x, 120) == raster::kBlack;
      EXPECT_EQ(crossed > 0, penDown) << crossed;
      EXPECT_EQ(t.Pos.X, plain.x);
      EXPECT_EQ(t.Pos.Y, plain.y);
      EXPECT_EQ(t.Orientation, plain.heading);
    }
  }
}

}  // namespace
