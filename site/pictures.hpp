#pragma once

#include "web/request.hpp"
#include "web/response_writer.hpp"
#include "web/router.hpp"

// The site's two pictures, drawn for each request and sent as PNG.

namespace site {

// "/nostraimmagine.png": the triangle, a 500 x 500 PNG.
void imgPage(web::ResponseWriter& w, web::Request& r);

// "/curvakoch.png": the Koch snowflake of level `liv` and segment length
// `segm`, from the request's form values, an 800 x 500 PNG. A negative
// level, or a drawing of more than drawing::kMaxKochSteps unit steps, is
// refused with 400 and a one-line reason.
void curvaKoch(web::ResponseWriter& w, web::Request& r);

// Where a "/curvakoch.png" request is drawn: a refusal at once, on the
// network thread; small snowflakes and blank pictures there too, a few
// microseconds' work; larger drawings, which can take hundreds of milliseconds, on the
// worker pool, with the time they are expected to take it.
web::Placement curvaKochPlace(web::Request& r);

}  // namespace site
