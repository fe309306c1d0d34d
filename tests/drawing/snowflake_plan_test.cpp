/*
 * Checks which outcome planSnowflake picks for a level and a segment length, and the step count it
 * reports. One table drives it, with rows on both sides of the size limit and of a single whole
 * step.
 */
#include "drawing/snowflake_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using drawing::planSnowflake;
using Kind = drawing::SnowflakePlan::Kind;

TEST(SnowflakePlanTest, RefusesBlanksOrCountsTheSteps) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t kMaxLiv = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t liv;
    double segm;
    Kind kind;
    std::int64_t unitSteps;
  };
  // The count is 3 * 4^liv * whole steps: level 4 with length 3 gives 3 * 256 * 3 = 2304. A length
  // without a whole step is Blank even at kMaxLiv, so that is settled before the size.
  const Case cases[] = {
      {4, 3, Kind::Draw, 2304},
      {0, 1, Kind::Draw, 3},
      {1, 2.999, Kind::Draw, 24},  // whole steps only
      {11, 1.9, Kind::Draw, 12582912},
      {0, 5592405, Kind::Draw, 16777215},  // the largest drawn
      {0, 5592406, Kind::TooLarge, 0},
      {11, 2, Kind::TooLarge, 0},
      {31, 1, Kind::TooLarge, 0},
      {kMaxLiv, 1, Kind::TooLarge, 0},
      {0, 9.2e18, Kind::TooLarge, 0},
      {-1, 10, Kind::NegativeLevel, 0},
      {-1, kNaN, Kind::NegativeLevel, 0},  // the level is looked at first
      {std::numeric_limits<std::int64_t>::min(), 1, Kind::NegativeLevel, 0},
      {3, 0.99, Kind::Blank, 0},
      {3, 0, Kind::Blank, 0},
      {3, -5, Kind::Blank, 0},
      {3, kNaN, Kind::Blank, 0},
      {3, kInf, Kind::Blank, 0},
      {3, -kInf, Kind::Blank, 0},
      {3, 1e19, Kind::Blank, 0},  // past the 64-bit range: no whole steps
      {kMaxLiv, 0.5, Kind::Blank, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "liv " << c.liv << " segm " << c.segm);
    const drawing::SnowflakePlan plan = planSnowflake(c.liv, c.segm);
    EXPECT_EQ(plan.kind, c.kind);
    // Stays 0 for every row that is not drawn.
    EXPECT_EQ(plan.unitSteps, c.unitSteps);
    // The level comes back unchanged, even when refused.
    EXPECT_EQ(plan.livello, c.liv);
  }
}

}  // namespace
