#pragma once

#include <cstdint>

#include "web/request.hpp"
#include "web/response_writer.hpp"
#include "web/router.hpp"

// "/nostraimmagine.png": a right-angled isosceles triangle on a 500 x 500 canvas.
void imgPage(web::ResponseWriter& w, web::Request& r);

// "/curvakoch.png": the Koch snowflake of level `liv` and segment length
// `segm` on an 800 x 500 canvas. A negative level, or a drawing of more than
// kMaxKochSteps unit steps, is refused with 400 and a one-line reason.
void curvaKoch(web::ResponseWriter& w, web::Request& r);

// Where a "/curvakoch.png" request is drawn: small snowflakes, refusals and
// blank pictures at once, on the network thread; larger drawings, which can
// take hundreds of milliseconds, on the worker pool.
web::Dispatch curvaKochDispatch(web::Request& r);

// The most unit steps a snowflake drawn on the network thread may take.
inline constexpr std::int64_t kMaxInlineKochSteps = std::int64_t{1} << 16;
