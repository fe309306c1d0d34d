#pragma once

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
std::int64_t truncToInt64(double v) noexcept;

}  // namespace penwalker
