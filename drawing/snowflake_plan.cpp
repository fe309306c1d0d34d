#include "drawing/snowflake_plan.hpp"

#include "drawing/koch.hpp"
#include "penwalker/penwalker.hpp"

namespace drawing {

SnowflakePlan planSnowflake(std::int64_t liv, double segm) noexcept {
  using Kind = SnowflakePlan::Kind;
  if (liv < 0) return {Kind::NegativeLevel, liv, segm, 0};
  // A stroke walks the whole steps of its length, as Forward does. Strokes
  // shorter than one step (also NaN, infinities and lengths past the 64-bit
  // range) draw nothing at any level, so there is nothing to recurse for.
  const std::int64_t steps = penwalker::truncToInt64(segm);
  if (steps < 1) return {Kind::Blank, liv, segm, 0};
  if (!kochSnowflakeFits(liv, steps)) return {Kind::TooLarge, liv, segm, 0};
  return {Kind::Draw, liv, segm, (std::int64_t{3} << (2 * liv)) * steps};
}

}  // namespace drawing
