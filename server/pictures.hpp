#pragma once

#include "web/request.hpp"
#include "web/response_writer.hpp"

// "/nostraimmagine.png": a right-angled isosceles triangle on a 500 x 500 canvas.
void imgPage(web::ResponseWriter& w, web::Request& r);
