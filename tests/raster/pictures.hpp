#pragma once

#include <cstdint>

#include "penwalker/penwalker.hpp"
#include "raster/canvas.hpp"

// The program's two pictures, drawn here again so that the encoder is checked
// on what it really gets without depending on the server.
namespace test_pictures {

inline constexpr double kThirdPi = 1.0471975511965979;
inline constexpr double kTwoThirdsPi = 2.0943951023931957;

inline void drawTriangle(raster::Canvas& canvas) {
  auto t = penwalker::NewPenwalker(canvas, {250, 250});
  t.Forward(100);
  t.Right(1.5707963267948966);
  t.Forward(100);
  t.Right(2.356194490192345);
  t.Forward(141.4213562373095);
}

inline void koch(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  if (livello == 0) {
    t.Forward(lung);
    return;
  }
  const std::int64_t m = livello - 1;
  koch(t, lung, m);
  t.Left(kThirdPi);
  koch(t, lung, m);
  t.Right(kTwoThirdsPi);
  koch(t, lung, m);
  t.Left(kThirdPi);
  koch(t, lung, m);
}

// The snowflake on its 800 x 500 canvas, from (250, 420).
inline void drawSnowflake(raster::Canvas& canvas, double lung, std::int64_t livello) {
  auto t = penwalker::NewPenwalker(canvas, {250, 420});
  for (int side = 0; side < 3; ++side) {
    koch(t, lung, livello);
    t.Right(kTwoThirdsPi);
  }
}

}  // namespace test_pictures
