#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/header_list.hpp"

namespace web {

// One HTTP request as a handler sees it. The connection has already read the
// parts of the body that form values may come from, within their limits.
class Request {
 public:
  // Builds a request as the connection would, from a method, a request-target
  // (origin form, "/path?query"), the header fields and the whole body.
  static Request fromParts(std::string_view method, std::string_view target,
                           HeaderList headers = {}, std::string body = {});

  std::string_view method() const noexcept;
  std::string_view target() const noexcept;
  std::string_view path() const noexcept;      // decoded path, used for routing
  std::string_view rawQuery() const noexcept;  // after "?", undecoded
  // The first value of a header field, or "" when absent (case-insensitive).
  std::string_view header(std::string_view name) const;

  // The first value given for `key`, looking in this order: a url-encoded
  // body of a POST, PUT or PATCH, the URL query, a multipart/form-data body.
  // "" when the key is absent. All sources are parsed on the first call.
  const std::string& formValue(std::string_view key);

  // Whether the client has gone, so that no answer can reach it: its
  // connection was reset or broke, or is closed both ways. A client that has
  // only finished sending (a half-close) may still read and is not gone.
  // Asks the socket each time until it says gone; false for a request that
  // came from no connection. A handler that computes for long asks now and
  // then and stops when told so: its answer is dropped with the connection.
  bool clientGone() noexcept;

  Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  // The web layer's own view of the request (web/request_impl.hpp).
  struct Impl;

 private:
  friend struct RequestAccess;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
