#pragma once

#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace site {

// The site's HTML pages. Each is written with a single write and no header,
// so the writer sniffs it as text/html from its leading "<!doctype html>".

void pippoPage(web::ResponseWriter& w, web::Request& r);  // "/pippo"
void plutoPage(web::ResponseWriter& w, web::Request& r);  // "/pluto"
void formPage(web::ResponseWriter& w, web::Request& r);   // "/form"

// "/natale": a greeting with the snowflake drawn for this request's `liv`
// and `segm`, passed on untouched (but encoded) in the picture's URL.
void natalePage(web::ResponseWriter& w, web::Request& r);

}  // namespace site
