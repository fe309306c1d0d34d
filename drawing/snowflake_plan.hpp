#pragma once

#include <cstdint>

// What a snowflake of a requested level and segment length comes to, before
// any drawing: refused, blank, or a drawing of so many unit steps.

namespace drawing {

struct SnowflakePlan {
  enum class Kind {
    NegativeLevel,  // refused: the recursion would never reach level 0
    TooLarge,       // refused: more than kMaxKochSteps unit steps
    Blank,          // strokes shorter than one step: nothing to draw
    Draw,
  };
  Kind kind;
  std::int64_t livello;
  double lung;
  // For Draw, the drawing's unit steps in all, 3 * 4^livello * the whole
  // steps of one stroke, at most kMaxKochSteps; 0 otherwise.
  std::int64_t unitSteps;
};

// The snowflake of level `liv` with strokes of `segm`, as parsed from a
// request (parseLiv, parseSegm). A negative level is refused before the
// segment is looked at.
SnowflakePlan planSnowflake(std::int64_t liv, double segm) noexcept;

}  // namespace drawing
