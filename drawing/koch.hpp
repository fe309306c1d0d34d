#pragma once

#include <cstdint>

#include "penwalker/penwalker.hpp"

// One Koch curve of 4^livello strokes of `lung`, bumps to the left of the
// direction of travel. livello must be 0 or more: the recursion stops only
// when it reaches 0.
void koch(penwalker::Penwalker& t, double lung, std::int64_t livello);

// Three Koch curves, each followed by a right turn of 2 pi / 3: a snowflake
// drawn clockwise with its bumps outwards. The final heading is not reset.
void kochSnowflake(penwalker::Penwalker& t, double lung, std::int64_t livello);

// The most unit steps a requested snowflake may take: a picture that big
// draws in well under a second, and larger ones are mostly off the canvas.
inline constexpr std::int64_t kMaxKochSteps = std::int64_t{1} << 24;

// Whether a snowflake of `livello` (0 or more) with `stepsPerStroke` unit
// steps per stroke (1 or more), 3 * 4^livello * stepsPerStroke steps in all,
// stays within `limit`. Exact for every level and length, without overflow.
bool kochSnowflakeFits(std::int64_t livello, std::int64_t stepsPerStroke,
                       std::int64_t limit = kMaxKochSteps);
