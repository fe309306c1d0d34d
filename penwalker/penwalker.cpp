#include "penwalker/penwalker.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace penwalker {

std::int64_t truncToInt64(double v) noexcept {
  // 2^63 is exact as a double; every double below it in magnitude truncates
  // into range. The comparison is false for NaN.
  constexpr double kLimit = 9223372036854775808.0;
  if (v > -kLimit && v < kLimit) return static_cast<std::int64_t>(v);
  return std::numeric_limits<std::int64_t>::min();
}

Penwalker NewPenwalker(raster::Canvas& i, Position starting) {
  return Penwalker{i, starting, 0, raster::kBlack, true};
}

void Penwalker::Forward(double dist) {
  const std::int64_t n = truncToInt64(dist);
  if (n <= 0) return;
  // The heading cannot change during a stroke, so one sine and one cosine
  // serve every step; the position is still accumulated step by step.
  const double s = std::sin(Orientation);
  const double c = std::cos(Orientation);
  double x = Pos.X;
  double y = Pos.Y;
  if (Pen) {
    for (std::int64_t i = 0; i < n; ++i) {
      Image.set(truncToInt64(x), truncToInt64(y), Color);
      x = s + x;
      y = -c + y;
    }
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      x = s + x;
      y = -c + y;
    }
  }
  Pos = {x, y};
}

}  // namespace penwalker
