#pragma once

#include "raster/canvas.hpp"

namespace drawing {

// The triangle picture, drawn by the turtle. No HTTP here: the handlers, the
// tests and the benchmarks share it.

inline constexpr int kTriangleWidth = 500;
inline constexpr int kTriangleHeight = 500;

// A right-angled isosceles triangle from (250, 250): up, right, and back
// down the diagonal.
void drawTriangle(raster::Canvas& canvas);
// The triangle on a canvas of its own size.
raster::Canvas triangleCanvas();

}  // namespace drawing
