#pragma once

#include <cstdint>

#include "drawing/koch.hpp"
#include "raster/canvas.hpp"

namespace drawing {

// The snowflake picture, drawn by the turtle. No HTTP here: the handlers, the
// tests and the benchmarks share it.

inline constexpr int kSnowflakeWidth = 800;
inline constexpr int kSnowflakeHeight = 500;

// The Koch snowflake of `livello` (0 or more) with strokes of `lung`, from
// (250, 420) facing up.
void drawSnowflake(raster::Canvas& canvas, double lung, std::int64_t livello);
// The same on a canvas of the snowflake's size.
raster::Canvas snowflakeCanvas(double lung, std::int64_t livello);
// The same, asking `stillWanted` between batches of strokes (kochSnowflake):
// false when it said no and the picture was left unfinished.
bool drawSnowflake(raster::Canvas& canvas, double lung, std::int64_t livello,
                   const StillWanted& stillWanted);

}  // namespace drawing
