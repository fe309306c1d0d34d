#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "web/request.hpp"
#include "web/response_writer.hpp"
#include "web/router.hpp"
#include "web/sniff.hpp"

namespace site_test {

// Runs a handler on a request built as a connection would build it.
inline web::ResponseWriter call(web::Handler handler, std::string_view method,
                                std::string_view target, web::HeaderList headers = {},
                                std::string body = {}) {
  web::Request r = web::Request::fromParts(method, target, std::move(headers), std::move(body));
  web::ResponseWriter w;
  handler(w, r);
  return w;
}

inline web::ResponseWriter get(web::Handler handler, std::string_view target) {
  return call(handler, "GET", target);
}

// A POST of an application/x-www-form-urlencoded body.
inline web::ResponseWriter postForm(web::Handler handler, std::string_view target,
                                    std::string body) {
  return call(handler, "POST", target,
              {{"Content-Type", "application/x-www-form-urlencoded"},
               {"Content-Length", std::to_string(body.size())}},
              std::move(body));
}

// The Content-Type the connection sends: the handler's own, else the one
// sniffed from the body.
inline std::string_view sentContentType(const web::ResponseWriter& w) {
  return w.hasHeader("Content-Type") ? w.header("Content-Type") : web::detectContentType(w.body());
}

}  // namespace site_test
