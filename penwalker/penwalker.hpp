#pragma once

#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "raster/canvas.hpp"

namespace penwalker {

// A point in canvas coordinates; fractional values are normal, only pixel
// writes truncate them.
struct Position {
  double X = 0;
  double Y = 0;
};

// A turtle over a borrowed canvas. Orientation 0 points up the canvas
// (towards smaller y) and grows clockwise; it is never normalised.
struct Penwalker {
  raster::Canvas& Image;
  Position Pos;
  double Orientation = 0;
  raster::Color Color = raster::kBlack;
  bool Pen = true;

  // Lays one pixel per whole unit step: the starting point is written, the
  // end point is not, and the fractional part of dist is lost.
  void Forward(double dist);
  void Right(double radians) { Orientation = Orientation + radians; }
  void Left(double radians) { Right(-radians); }
};

// A turtle at `starting`, facing up, black pen down.
Penwalker NewPenwalker(raster::Canvas& i, Position starting);

// Truncates toward zero; NaN, infinities and values outside the signed 64-bit
// range give the most negative 64-bit integer, as x86-64 conversion does.
inline std::int64_t truncToInt64(double v) noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return _mm_cvttsd_si64(_mm_set_sd(v));  // that very conversion, without a branch
#else
  // 2^63 is exact as a double; every double below it in magnitude truncates
  // into range. The comparison is false for NaN.
  constexpr double kLimit = 9223372036854775808.0;
  if (v > -kLimit && v < kLimit) return static_cast<std::int64_t>(v);
  return std::numeric_limits<std::int64_t>::min();
#endif
}

}  // namespace penwalker
