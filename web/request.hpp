#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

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

  // The web layer fills in the rest; see request.cpp.
  struct Impl;
  Request();
  explicit Request(std::unique_ptr<Impl> impl);
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
