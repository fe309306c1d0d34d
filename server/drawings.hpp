#pragma once

#include <cstdint>

#include "raster/canvas.hpp"

// The program's two pictures, drawn by the turtle on a canvas of their size.
// No HTTP here: the handlers, the tests and the benchmarks share them.

inline constexpr int kTriangleWidth = 500;
inline constexpr int kTriangleHeight = 500;
inline constexpr int kSnowflakeWidth = 800;
inline constexpr int kSnowflakeHeight = 500;

// A right-angled isosceles triangle from (250, 250): up, right, and back
// down the diagonal.
void drawTriangle(raster::Canvas& canvas);

// The Koch snowflake of `livello` (0 or more) with strokes of `lung`, from
// (250, 420) facing up.
void drawSnowflake(raster::Canvas& canvas, double lung, std::int64_t livello);
