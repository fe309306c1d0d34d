#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/header_list.hpp"

namespace web {

// What a handler writes its answer to. The body is gathered in memory and sent
// by the connection once the handler returns, so a picture goes out as one
// response with a Content-Length.
//
// Status and headers are fixed by the first write: unless the handler chose
// them, the status is 200, and when the response goes out without a
// Content-Type the connection sniffs one from the first bytes of the body.
class ResponseWriter {
 public:
  // Appends to the body. The result of a write is never an error a handler
  // must look at: a vanished client affects only the sending.
  void write(std::string_view bytes);
  // The body itself, for a writer that appends its bytes in place rather
  // than building them elsewhere to be copied (a picture's stream). Counts
  // as a write: status and headers are fixed from here on.
  std::string& bodyToAppendTo();

  // Sets the status; only before the first write, later calls are ignored.
  void writeHeader(int status);

  // Sets (replaces) a response header; only before the first write.
  void setHeader(std::string_view name, std::string_view value);

  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  // The value of a header, or "" when absent. Header names are case-insensitive.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const HeaderList& headers() const noexcept { return headers_; }

  // Forgets everything, keeping the body's buffer for the next request.
  void reset();

 private:
  void fixHeader();

  int status_ = 200;
  bool wroteHeader_ = false;
  HeaderList headers_;
  std::string body_;
};

// Answers with a plain-text error: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the message followed by a line feed.
void error(ResponseWriter& w, std::string_view message, int status);

}  // namespace web
