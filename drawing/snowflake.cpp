/*
 * Draws the Koch snowflake by walking a turtle from (250, 420), on the caller's canvas or on a new
 * one.
 */
#include "drawing/snowflake.hpp"

#include "drawing/koch.hpp"
#include "penwalker/penwalker.hpp"

namespace drawing {

void drawSnowflake(raster::Canvas& canvas, double lung, std::int64_t livello) {
  auto t = penwalker::NewPenwalker(canvas, {250, 420});
  kochSnowflake(t, lung, livello);
}

raster::Canvas snowflakeCanvas(double lung, std::int64_t livello) {
  raster::Canvas canvas(kSnowflakeWidth, kSnowflakeHeight);
  drawSnowflake(canvas, lung, livello);
  return canvas;
}

bool drawSnowflake(raster::Canvas& canvas, double lung, std::int64_t livello,
                   const StillWanted& stillWanted) {
  auto t = penwalker::NewPenwalker(canvas, {250, 420});
  // After false, the strokes already walked stay on the canvas.
  return kochSnowflake(t, lung, livello, stillWanted);
}

}  // namespace drawing
