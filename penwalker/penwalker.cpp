#include "penwalker/penwalker.hpp"

#include <cmath>

namespace penwalker {

namespace detail {

// Every slot starts as heading 0, whose values are exact: no slot is ever
// wrong, not even before its first use.
constinit thread_local TurnMemo turnMemo = [] {
  TurnMemo t{};
  t.fill({0, 0.0, 1.0});
  return t;
}();

void fillTurn(Turn& slot, double heading) {
  slot = {std::bit_cast<std::uint64_t>(heading), std::sin(heading), std::cos(heading)};
}

Position walk(raster::Canvas& image, double x, double y, double heading, raster::Color colour,
              bool pen, std::int64_t n) {
  if (n <= 0) return {x, y};
  // The heading cannot change during a stroke, so one sine and one cosine
  // serve every step; the position is still accumulated step by step.
  const Turn& turn = sinCos(heading);
  if (!pen) return steps(x, y, turn, n, [](std::int64_t, std::int64_t) {});
  const raster::Canvas::Pen p = image.pen(colour);
  return steps(x, y, turn, n, [&](std::int64_t px, std::int64_t py) { p.set(px, py); });
}

}  // namespace detail

Penwalker NewPenwalker(raster::Canvas& i, Position starting) {
  return Penwalker{i, starting, 0, raster::kBlack, true};
}

}  // namespace penwalker
