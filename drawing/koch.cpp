#include "drawing/koch.hpp"

namespace {

// The doubles nearest pi/3 and 2pi/3, written out: computing them from the
// double nearest pi lands one unit in the last place lower, which moves
// pixels from level 4 on.
constexpr double kThirdTurn = 1.0471975511965979;
constexpr double kTwoThirdsTurn = 2.0943951023931957;

}  // namespace

void koch(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  if (livello == 0) {
    t.Forward(lung);
    return;
  }
  const std::int64_t m = livello - 1;
  koch(t, lung, m);
  t.Left(kThirdTurn);
  koch(t, lung, m);
  t.Right(kTwoThirdsTurn);
  koch(t, lung, m);
  t.Left(kThirdTurn);
  koch(t, lung, m);
}

void kochSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  for (int side = 0; side < 3; ++side) {
    koch(t, lung, livello);
    t.Right(kTwoThirdsTurn);
  }
}

bool kochSnowflakeFits(std::int64_t livello, std::int64_t stepsPerStroke, std::int64_t limit) {
  // 3 * 4^30 still fits in 64 bits; from 31 on the strokes alone pass any limit.
  if (livello > 30) return false;
  const std::int64_t strokes = std::int64_t{3} << (2 * livello);
  return stepsPerStroke <= limit / strokes;
}
