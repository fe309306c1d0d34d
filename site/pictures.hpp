#pragma once

#include <cstdint>

#include "web/request.hpp"
#include "web/response_writer.hpp"
#include "web/router.hpp"

// The site's two pictures, drawn for each request and sent as PNG.

// "/nostraimmagine.png": the triangle, a 500 x 500 PNG.
void imgPage(web::ResponseWriter& w, web::Request& r);

// What a "/curvakoch.png" request asks for: the level `liv`, the stroke
// length `segm`, and the whole unit steps one stroke of `segm` walks.
struct KochParams {
  std::int64_t liv;
  double segm;
  std::int64_t steps;
};

// Reads `liv`, then `segm`, from the request's form values.
KochParams readKochParams(web::Request& r);

// "/curvakoch.png": the Koch snowflake of level `liv` and segment length
// `segm`, an 800 x 500 PNG. A negative level, or a drawing of more than
// kMaxKochSteps unit steps, is refused with 400 and a one-line reason.
void curvaKoch(web::ResponseWriter& w, web::Request& r);
// The same, for parameters already read from `r`.
void curvaKoch(web::ResponseWriter& w, web::Request& r, const KochParams& params);

// Where a "/curvakoch.png" request is drawn: a refused level at once, on the
// network thread; small snowflakes and blank pictures there too, their
// answers held for the end of the thread's turn as a few microseconds'
// work; larger drawings, which can take hundreds of milliseconds, on the
// worker pool.
web::Dispatch curvaKochDispatch(const KochParams& params);

// The most unit steps a snowflake drawn on the network thread may take.
inline constexpr std::int64_t kMaxInlineKochSteps = std::int64_t{1} << 16;

// Unit steps of a large snowflake drawn per microsecond, with its canvas and
// PNG: a level-11 drawing of 3 * 4^11 steps took 25-35 ms on the release
// build here, on a busy machine.
inline constexpr std::int64_t kUnitStepsPerMicrosecond = 500;

// How long the worker pool takes to draw and encode a snowflake: unit steps
// at kUnitStepsPerMicrosecond; nothing for one refused.
web::WorkEstimate curvaKochWork(const KochParams& params);

// "/curvakoch.png" as the router serves it: the parameters are read once, on
// the network thread, and serve both the dispatch and the drawing.
inline constexpr web::ParsedHandler<KochParams> curvaKochRoute{readKochParams, curvaKochDispatch,
                                                               curvaKoch, curvaKochWork};
