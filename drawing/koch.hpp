#pragma once

#include <cstdint>
#include <functional>

#include "penwalker/penwalker.hpp"

namespace drawing {

// One Koch curve of 4^livello strokes of `lung`, bumps to the left of the
// direction of travel. livello must be 0 or more: the recursion stops only
// when it reaches 0.
void koch(penwalker::Penwalker& t, double lung, std::int64_t livello);

// Three Koch curves, each followed by a right turn of 2 pi / 3: a snowflake
// drawn clockwise with its bumps outwards. The final heading is not reset.
void kochSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello);

// Asked between batches of a drawing's strokes whether the drawing is still
// wanted; false stops it.
using StillWanted = std::function<bool()>;

// kochSnowflake for a drawing that may be abandoned: `stillWanted` is asked
// before each batch of strokes (a curve of at most 2^18 unit steps, or of at
// most six levels), and the drawing stops as soon as it says no. True when
// the snowflake was drawn whole, false when it was left unfinished. The same
// strokes and turns as kochSnowflake; only the questions are added.
bool kochSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello,
                   const StillWanted& stillWanted);

// The most unit steps a requested snowflake may take: a picture that big
// draws in well under a second, and larger ones are mostly off the canvas.
inline constexpr std::int64_t kMaxKochSteps = std::int64_t{1} << 24;

// Whether a snowflake of `livello` (0 or more) with `stepsPerStroke` unit
// steps per stroke (1 or more), 3 * 4^livello * stepsPerStroke steps in all,
// stays within `limit`. Exact for every level and length, without overflow.
bool kochSnowflakeFits(std::int64_t livello, std::int64_t stepsPerStroke,
                       std::int64_t limit = kMaxKochSteps);

}  // namespace drawing
