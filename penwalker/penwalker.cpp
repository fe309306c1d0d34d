#include "penwalker/penwalker.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace penwalker {


namespace {

// The sine and cosine of a heading, remembered per thread by the heading's
// exact bits. A drawing comes back to the same few headings again and again
// (a level-4 snowflake has 768 strokes and 23 headings), and a remembered
// value is the very one the functions return, so nothing drawn changes.
struct Turn {
  std::uint64_t bits;
  double s;
  double c;
};
constexpr int kTurnCacheBits = 8;
// Every slot starts as heading 0, whose values are exact: no slot is ever
// wrong, not even before its first use.
using TurnCache = std::array<Turn, std::size_t{1} << kTurnCacheBits>;
constexpr TurnCache kFreshTurnCache = [] {
  TurnCache t{};
  t.fill({0, 0.0, 1.0});
  return t;
}();
thread_local TurnCache turnCache = kFreshTurnCache;

const Turn& sinCos(double heading) {
  const auto bits = std::bit_cast<std::uint64_t>(heading);
  Turn& slot = turnCache[(bits * 0x9E3779B97F4A7C15u) >> (64 - kTurnCacheBits)];
  if (slot.bits != bits) slot = {bits, std::sin(heading), std::cos(heading)};
  return slot;
}

}  // namespace

Penwalker NewPenwalker(raster::Canvas& i, Position starting) {
  return Penwalker{i, starting, 0, raster::kBlack, true};
}

void Penwalker::Forward(double dist) {
  const std::int64_t n = truncToInt64(dist);
  if (n <= 0) return;
  // The heading cannot change during a stroke, so one sine and one cosine
  // serve every step; the position is still accumulated step by step.
  const Turn& turn = sinCos(Orientation);
  const double s = turn.s;
  const double c = turn.c;
  double x = Pos.X;
  double y = Pos.Y;
  if (Pen) {
    const raster::Canvas::Pen pen = Image.pen(Color);
    for (std::int64_t i = 0; i < n; ++i) {
      pen.set(truncToInt64(x), truncToInt64(y));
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
