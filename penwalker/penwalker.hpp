#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "raster/canvas.hpp"

namespace penwalker {

// A point in canvas coordinates; fractional values are normal, only pixel
// writes truncate them.
struct Position {
  double X = 0;
  double Y = 0;
};

// A turtle over a borrowed canvas. Orientation 0 points up the canvas
// (towards smaller y) and grows clockwise; it is never normalised.
struct Penwalker {
  raster::Canvas& Image;
  Position Pos;
  double Orientation = 0;
  raster::Color Color = raster::kBlack;
  bool Pen = true;

  // Lays one pixel per whole unit step: the starting point is written, the
  // end point is not, and the fractional part of dist is lost.
  inline void Forward(double dist);
  // Forward with a pen the caller holds: Image.pen(Color), taken while Pen
  // is down and good while nothing else writes to the canvas. A loop of
  // many short strokes takes it once, so that the canvas's sizes and
  // addresses stay in registers from one stroke to the next.
  inline void Forward(double dist, const raster::Canvas::Pen& pen);
  // Forward for a stroke that the caller knows lies wholly off the canvas:
  // the position moves step by step as Forward moves it, and no pixel is
  // looked at.
  inline void ForwardOffCanvas(double dist);
  void Right(double radians) { Orientation = Orientation + radians; }
  void Left(double radians) { Right(-radians); }
};

// A turtle at `starting`, facing up, black pen down.
Penwalker NewPenwalker(raster::Canvas& i, Position starting);

// Truncates toward zero; NaN, infinities and values outside the signed 64-bit
// range give the most negative 64-bit integer, as x86-64 conversion does.
inline std::int64_t truncToInt64(double v) noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  return _mm_cvttsd_si64(_mm_set_sd(v));  // that very conversion, without a branch
#else
  // 2^63 is exact as a double; every double below it in magnitude truncates
  // into range. The comparison is false for NaN.
  constexpr double kLimit = 9223372036854775808.0;
  if (v > -kLimit && v < kLimit) return static_cast<std::int64_t>(v);
  return std::numeric_limits<std::int64_t>::min();
#endif
}

namespace detail {

// The sine and cosine of a heading, remembered per thread by the heading's
// exact bits. A drawing comes back to the same headings again and again,
// and a remembered value is the very one the functions return, so nothing
// drawn changes. The heading is never normalised, so its last bits drift:
// the 12.6 M strokes of a level-11 snowflake take 529,203 distinct headings.
// 1,024 slots (32 kB) compute them 538,278 times; 256 slots, 626,511 times.
// A slot takes 32 bytes so that its address is the index shifted: a lookup
// sits between each turn and the next step, and a shorter one is felt.
struct alignas(32) Turn {
  std::uint64_t bits;
  double s;
  double c;
};
inline constexpr int kTurnMemoBits = 10;
using TurnMemo = std::array<Turn, std::size_t{1} << kTurnMemoBits>;
// Known to be constant-initialised, so that each use is a plain
// thread-local access, without a call to see whether it needs setting up.
extern constinit thread_local TurnMemo turnMemo;

// Fills `slot` for `heading`; out of line, as it runs once per new heading.
[[gnu::noinline]] void fillTurn(Turn& slot, double heading);

inline const Turn& sinCos(double heading) {
  const auto bits = std::bit_cast<std::uint64_t>(heading);
  // The slot's byte offset straight from the hash's top bits: one shift and
  // one mask, and the address is the memo's plus the offset.
  constexpr int kSlotShift = std::countr_zero(sizeof(Turn));
  const std::size_t offset =
      (bits * 0x9E3779B97F4A7C15u) >> (64 - kTurnMemoBits - kSlotShift) & ~(sizeof(Turn) - 1);
  Turn& slot = *reinterpret_cast<Turn*>(reinterpret_cast<char*>(turnMemo.data()) + offset);
  if (slot.bits != bits) [[unlikely]]
    fillTurn(slot, heading);
  return slot;
}

// The steps of one stroke: n times, mark (trunc(x), trunc(y)), then add the
// sine to x and the negated cosine to y. The one loop every stroke runs,
// inline or not.
template <typename Mark>
[[gnu::always_inline]] inline Position steps(double x, double y, const Turn& turn, std::int64_t n,
                                             Mark&& mark) {
  const double s = turn.s;
  const double c = turn.c;
  for (std::int64_t i = 0; i < n; ++i) {
    mark(truncToInt64(x), truncToInt64(y));
    x = s + x;
    y = -c + y;
  }
  return {x, y};
}

// Strokes of up to this many steps, the Koch curve's at small segments, are
// walked inline, where the caller's copy of the position can stay in
// registers from one stroke to the next.
inline constexpr std::int64_t kInlineSteps = 4;

// A stroke of n steps (any n) from (x, y), returning where it ends. Takes
// the turtle's fields by value so that a turtle kept in registers by its
// caller need not be stored to memory for the call.
Position walk(raster::Canvas& image, double x, double y, double heading, raster::Color colour,
              bool pen, std::int64_t n);

}  // namespace detail

// Short strokes run here, inline; the pen's state (one colour, no pixel
// bytes) is looked at once per stroke rather than once per pixel.
inline void Penwalker::Forward(double dist, const raster::Canvas::Pen& pen) {
  const std::int64_t n = truncToInt64(dist);
  if (n < 1 || n > detail::kInlineSteps) [[unlikely]] {
    Pos = detail::walk(Image, Pos.X, Pos.Y, Orientation, Color, true, n);
    return;
  }
  const detail::Turn& turn = detail::sinCos(Orientation);
  // Most one-step strokes of a large curve fall outside the canvas: those
  // are settled by two comparisons.
  if (n == 1 && !pen.contains(truncToInt64(Pos.X), truncToInt64(Pos.Y))) {
    Pos = detail::steps(Pos.X, Pos.Y, turn, 1, [](std::int64_t, std::int64_t) {});
    return;
  }
  if (pen.bitsOnly()) {
    Pos = detail::steps(Pos.X, Pos.Y, turn, n, [&](std::int64_t x, std::int64_t y) {
      if (pen.contains(x, y)) pen.setBit(x, y);
    });
  } else {
    Pos = detail::steps(Pos.X, Pos.Y, turn, n,
                        [&](std::int64_t x, std::int64_t y) { pen.set(x, y); });
  }
}

inline void Penwalker::ForwardOffCanvas(double dist) {
  const std::int64_t n = truncToInt64(dist);
  if (n < 1 || n > detail::kInlineSteps) [[unlikely]] {
    Pos = detail::walk(Image, Pos.X, Pos.Y, Orientation, Color, false, n);
    return;
  }
  Pos = detail::steps(Pos.X, Pos.Y, detail::sinCos(Orientation), n,
                      [](std::int64_t, std::int64_t) {});
}

inline void Penwalker::Forward(double dist) {
  const std::int64_t n = truncToInt64(dist);
  if (n < 1 || n > detail::kInlineSteps || !Pen) [[unlikely]] {
    Pos = detail::walk(Image, Pos.X, Pos.Y, Orientation, Color, Pen, n);
    return;
  }
  Forward(dist, Image.pen(Color));
}

}  // namespace penwalker
