#include "site/pictures.hpp"

#include <cstdint>
#include <string_view>

#include "drawing/koch.hpp"
#include "drawing/koch_params.hpp"
#include "drawing/snowflake.hpp"
#include "drawing/snowflake_plan.hpp"
#include "drawing/triangle.hpp"
#include "raster/canvas.hpp"
#include "raster/png.hpp"

namespace site {
namespace {

// The most unit steps a snowflake drawn on the network thread may take.
// Every drawing sent to the workers, the level-4 snowflake (2,304 steps)
// went at 136k req/s rather than 209k, its p99 2.0 ms rather than 0.44,
// and level 7 (49,152) at 38.8k rather than 47.1k; every drawing made on
// the network threads, pages asked while the largest drawings were made
// went at 450 req/s with a p99 of 40 ms, rather than 67k to 74k and 4.9 ms
// (bench/load/ab.py and heavy_drawing.py, the server on four CPUs).
constexpr std::int64_t kMaxInlineKochSteps = std::int64_t{1} << 16;

// Unit steps of a large snowflake drawn per microsecond, with its canvas and
// PNG: a level-11 drawing of 3 * 4^11 steps took 25-35 ms on the release
// build here, on a busy machine.
constexpr std::int64_t kUnitStepsPerMicrosecond = 500;

constexpr std::string_view kNegativeLevel =
    "Il parametro liv deve essere un numero intero maggiore o uguale a 0.";
static_assert(drawing::kMaxKochSteps == 16777216, "the message below names the limit");
constexpr std::string_view kTooLarge =
    "Disegno troppo grande: 3 × 4^liv × segm supera il limite di 16777216 passi.";

// `liv`, then `segm`, from the request's form values (parsed once per
// request, however often they are asked for).
drawing::SnowflakePlan readPlan(web::Request& r) {
  const std::int64_t liv = drawing::parseLiv(r.formValue("liv"));
  return drawing::planSnowflake(liv, drawing::parseSegm(r.formValue("segm")));
}

void sendPng(web::ResponseWriter& w, const raster::Canvas& canvas) {
  raster::encodePng(canvas, w.bodyToAppendTo());
}

}  // namespace

void imgPage(web::ResponseWriter& w, web::Request&) { sendPng(w, drawing::triangleCanvas()); }

web::Placement curvaKochPlace(web::Request& r) {
  using Kind = drawing::SnowflakePlan::Kind;
  const drawing::SnowflakePlan plan = readPlan(r);
  switch (plan.kind) {
    case Kind::NegativeLevel:
    case Kind::TooLarge:
    case Kind::Blank:
      return {web::Dispatch::Inline};
    case Kind::Draw:
      break;
  }
  if (plan.unitSteps <= kMaxInlineKochSteps) return {web::Dispatch::Inline};
  return {web::Dispatch::Worker, web::WorkEstimate{1 + plan.unitSteps / kUnitStepsPerMicrosecond}};
}

void curvaKoch(web::ResponseWriter& w, web::Request& r) {
  using Kind = drawing::SnowflakePlan::Kind;
  const drawing::SnowflakePlan plan = readPlan(r);
  switch (plan.kind) {
    case Kind::NegativeLevel:
      web::error(w, kNegativeLevel, 400);
      return;
    case Kind::TooLarge:
      web::error(w, kTooLarge, 400);
      return;
    case Kind::Blank:
    case Kind::Draw:
      break;
  }
  raster::Canvas canvas(drawing::kSnowflakeWidth, drawing::kSnowflakeHeight);
  if (plan.kind == Kind::Draw && plan.unitSteps <= kMaxInlineKochSteps) {
    drawing::drawSnowflake(canvas, plan.lung, plan.livello);
  } else if (plan.kind == Kind::Draw) {
    // A large drawing stops as soon as its client has gone: nobody would
    // see it. The answer left unmade is dropped with the connection.
    if (!drawing::drawSnowflake(canvas, plan.lung, plan.livello, [&r] { return !r.clientGone(); }))
      return;
  }
  sendPng(w, canvas);
}

}  // namespace site
