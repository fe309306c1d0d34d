#include "site/pictures.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "drawing/koch.hpp"
#include "drawing/koch_params.hpp"
#include "drawing/snowflake.hpp"
#include "drawing/triangle.hpp"
#include "penwalker/penwalker.hpp"
#include "raster/canvas.hpp"
#include "raster/png.hpp"

namespace {

constexpr std::string_view kNegativeLevel =
    "Il parametro liv deve essere un numero intero maggiore o uguale a 0.";
static_assert(kMaxKochSteps == 16777216, "the message below names the limit");
constexpr std::string_view kTooLarge =
    "Disegno troppo grande: 3 × 4^liv × segm supera il limite di 16777216 passi.";

void sendPng(web::ResponseWriter& w, const raster::Canvas& canvas) {
  raster::encodePng(canvas, w.bodyToAppendTo());
}

}  // namespace

void imgPage(web::ResponseWriter& w, web::Request&) {
  raster::Canvas canvas(kTriangleWidth, kTriangleHeight);
  drawTriangle(canvas);
  sendPng(w, canvas);
}

KochParams readKochParams(web::Request& r) {
  const std::int64_t liv = parseLiv(r.formValue("liv"));
  const double segm = parseSegm(r.formValue("segm"));
  return {liv, segm, penwalker::truncToInt64(segm)};
}

web::Dispatch curvaKochDispatch(const KochParams& params) {
  const auto [liv, segm, steps] = params;
  if (liv < 0) return web::Dispatch::Inline;
  if (steps < 1 || kochSnowflakeFits(liv, steps, kMaxInlineKochSteps)) {
    return web::Dispatch::InlineSlow;
  }
  return web::Dispatch::Worker;
}

void curvaKoch(web::ResponseWriter& w, web::Request& r) { curvaKoch(w, r, readKochParams(r)); }

web::WorkEstimate curvaKochWork(const KochParams& params) {
  const auto [liv, segm, steps] = params;
  // Only drawings within kMaxKochSteps are drawn; the rest are refused at once.
  if (liv < 0 || steps < 1 || !kochSnowflakeFits(liv, steps)) return web::WorkEstimate{0};
  const std::int64_t unitSteps = (std::int64_t{3} << (2 * liv)) * steps;
  return web::WorkEstimate{1 + unitSteps / kUnitStepsPerMicrosecond};
}

void curvaKoch(web::ResponseWriter& w, web::Request& r, const KochParams& params) {
  const auto [liv, segm, steps] = params;
  // The recursion stops only at level 0: a negative one would never end.
  if (liv < 0) {
    web::error(w, kNegativeLevel, 400);
    return;
  }
  // Strokes shorter than one unit step (also NaN and infinities) draw
  // nothing at any level, so there is nothing to recurse for.
  if (steps >= 1 && !kochSnowflakeFits(liv, steps)) {
    web::error(w, kTooLarge, 400);
    return;
  }
  raster::Canvas canvas(kSnowflakeWidth, kSnowflakeHeight);
  if (steps >= 1 && kochSnowflakeFits(liv, steps, kMaxInlineKochSteps)) {
    drawSnowflake(canvas, segm, liv);
  } else if (steps >= 1) {
    // A large drawing stops as soon as its client has gone: nobody would
    // see it. The answer left unmade is dropped with the connection.
    if (!drawSnowflake(canvas, segm, liv, [&r] { return !r.clientGone(); })) return;
  }
  sendPng(w, canvas);
}
