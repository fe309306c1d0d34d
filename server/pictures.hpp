#pragma once

#include "web/request.hpp"
#include "web/response_writer.hpp"

// "/nostraimmagine.png": a right-angled isosceles triangle on a 500 x 500 canvas.
void imgPage(web::ResponseWriter& w, web::Request& r);

// "/curvakoch.png": the Koch snowflake of level `liv` and segment length
// `segm` on an 800 x 500 canvas. A negative level, or a drawing of more than
// kMaxKochSteps unit steps, is refused with 400 and a one-line reason.
void curvaKoch(web::ResponseWriter& w, web::Request& r);
