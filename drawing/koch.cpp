#include "drawing/koch.hpp"

#include <algorithm>
#include <bit>

namespace drawing {

namespace {

// The doubles nearest pi/3 and 2pi/3, written out: computing them from the
// double nearest pi lands one unit in the last place lower, which moves
// pixels from level 4 on.
constexpr double kThirdTurn = 1.0471975511965979;
constexpr double kTwoThirdsTurn = 2.0943951023931957;

// Curves of up to this level are walked as one loop over their strokes
// rather than by recursion: 4^6 strokes per loop.
constexpr std::int64_t kLoopLevels = 6;

// Whether every point within `steps` unit steps of the turtle is off its
// canvas, so that a curve of that many steps can be walked without looking
// at a pixel. A step moves each coordinate by at most 2: the sine and cosine
// are at most 1 in size, and a double plus at most 1 rounds to within 2 of
// it (2 where its spacing is 2, as a tie rounds to even). A point is off the
// canvas when a coordinate is -1 or less (it truncates below 0) or the
// width (height) or more. The comparisons are strict so that they hold for
// the exact sums, whatever the rounding of the sums computed; NaN is never
// out of reach.
bool outOfReach(const penwalker::Penwalker& t, std::int64_t steps) {
  const double reach = 2 * static_cast<double>(steps);
  const auto w = static_cast<double>(t.Image.width());
  const auto h = static_cast<double>(t.Image.height());
  return t.Pos.X + reach < -1 || t.Pos.X - reach > w || t.Pos.Y + reach < -1 || t.Pos.Y - reach > h;
}

// Walks a curve of `livello` (0 to kLoopLevels) with the same strokes and
// turns, in the same order, as the recursion below makes, but as one loop
// over its level-1 curves, each of four strokes written out. Between
// level-1 curves k - 1 and k the recursion turns at the level of k's lowest
// non-zero base-4 digit d: left by a third after the first of the four
// sub-curves (d = 1), right by two thirds after the second (d = 2), left by
// a third after the third (d = 3). The turtle is walked as a local copy so
// that its position and heading stay in registers from one stroke to the
// next.
//
// Steps is lung's whole steps when the loop is compiled for one count, 0
// when it is not: a stroke depends on its length only through its whole
// steps, so a stroke of Steps is the very stroke of lung.
template <std::int64_t Steps>
[[gnu::flatten]] void kochLoop(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  if constexpr (Steps != 0) lung = static_cast<double>(Steps);
  penwalker::Penwalker u = t;
  auto walkCurve = [&](auto&& forward) {
    if (livello == 0) {
      forward();
      return;
    }
    // Indexed by that digit; a left turn is a right turn by the negated angle.
    constexpr double kTurnBefore[4] = {0, -kThirdTurn, kTwoThirdsTurn, -kThirdTurn};
    const std::uint64_t curves = std::uint64_t{1} << (2 * (livello - 1));
    for (std::uint64_t k = 0; k < curves; ++k) {
      if (k != 0) u.Right(kTurnBefore[k >> (std::countr_zero(k) & ~1) & 3]);
      forward();
      u.Left(kThirdTurn);
      forward();
      u.Right(kTwoThirdsTurn);
      forward();
      u.Left(kThirdTurn);
      forward();
    }
  };
  if (Steps != 0 && outOfReach(u, Steps << (2 * livello))) {
    walkCurve([&] { u.ForwardOffCanvas(lung); });
  } else if (Steps != 0 && u.Pen) {
    // Strokes of whole steps, with the pen down, all take the same pen: the
    // loop writes nothing else.
    const raster::Canvas::Pen pen = u.Image.pen(u.Color);
    walkCurve([&] { u.Forward(lung, pen); });
  } else {
    walkCurve([&] { u.Forward(lung); });
  }
  t.Pos = u.Pos;
  t.Orientation = u.Orientation;
}

// Short strokes are walked inline by the turtle; with their count known
// where the loop is compiled, their steps are written out one by one.
void kochLoop(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  static_assert(penwalker::detail::kInlineSteps == 4);
  switch (penwalker::truncToInt64(lung)) {
    case 1:
      return kochLoop<1>(t, lung, livello);
    case 2:
      return kochLoop<2>(t, lung, livello);
    case 3:
      return kochLoop<3>(t, lung, livello);
    case 4:
      return kochLoop<4>(t, lung, livello);
    default:
      return kochLoop<0>(t, lung, livello);
  }
}

// A drawing that may be abandoned asks whether it is still wanted before
// each of its curves of at most this many unit steps (or of at most
// kLoopLevels, whatever their steps): 2^18 steps take about half a
// millisecond here, so a drawing for nobody stops about that soon, and the
// largest drawing (level 11, 2^24 steps at most) asks 48 times.
constexpr std::int64_t kStepsPerCheck = std::int64_t{1} << 18;

// Whether a curve of `livello` with strokes of `lung` is one batch: walked
// after a single question, without more below it.
bool oneBatch(double lung, std::int64_t livello) {
  if (livello <= kLoopLevels) return true;
  if (livello > 30) return false;
  const std::int64_t steps = std::max<std::int64_t>(1, penwalker::truncToInt64(lung));
  return steps <= (kStepsPerCheck >> (2 * livello));
}

// The curve koch() draws; with `stillWanted`, asked once per batch of
// strokes, false as soon as it says no, the curve left unfinished.
bool walkKoch(penwalker::Penwalker& t, double lung, std::int64_t livello,
              const StillWanted* stillWanted) {
  if (stillWanted != nullptr && oneBatch(lung, livello)) {
    if (!(*stillWanted)()) return false;
    stillWanted = nullptr;
  }
  if (livello >= 0 && livello <= kLoopLevels) {
    kochLoop(t, lung, livello);
    return true;
  }
  const std::int64_t m = livello - 1;
  if (!walkKoch(t, lung, m, stillWanted)) return false;
  t.Left(kThirdTurn);
  if (!walkKoch(t, lung, m, stillWanted)) return false;
  t.Right(kTwoThirdsTurn);
  if (!walkKoch(t, lung, m, stillWanted)) return false;
  t.Left(kThirdTurn);
  return walkKoch(t, lung, m, stillWanted);
}

bool walkSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello,
                   const StillWanted* stillWanted) {
  for (int side = 0; side < 3; ++side) {
    if (!walkKoch(t, lung, livello, stillWanted)) return false;
    t.Right(kTwoThirdsTurn);
  }
  return true;
}

}  // namespace

void koch(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  walkKoch(t, lung, livello, nullptr);
}

void kochSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello) {
  walkSnowflake(t, lung, livello, nullptr);
}

bool kochSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello,
                   const StillWanted& stillWanted) {
  return walkSnowflake(t, lung, livello, &stillWanted);
}

bool kochSnowflakeFits(std::int64_t livello, std::int64_t stepsPerStroke, std::int64_t limit) {
  // 3 * 4^30 still fits in 64 bits; from 31 on the strokes alone pass any limit.
  if (livello > 30) return false;
  const std::int64_t strokes = std::int64_t{3} << (2 * livello);
  return stepsPerStroke <= limit / strokes;
}

}  // namespace drawing
