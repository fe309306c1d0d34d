#pragma once

// The pieces of a response head (RFC 9112, 4 and RFC 9110, 6.6.1).

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class ResponseWriter;

// "HTTP/1.1 404 Not Found\r\n". Every answer goes out as HTTP/1.1, the
// highest version this server speaks, HTTP/1.0 requests' too (RFC 9110,
// 6.2): an HTTP/1.0 client reads it as its own minor version's.
void appendStatusLine(std::string& out, int status);

// "Name: value\r\n"; line breaks in the value become spaces, so that a value
// can never add a line of its own.
void appendHeader(std::string& out, std::string_view name, std::string_view value);

void appendNumber(std::string& out, std::uint64_t n);

// The current time as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT";
// formatted at most once a second per thread.
std::string_view httpDate();

// Whether a response with this status carries a body (RFC 9110, 6.4.1).
constexpr bool bodyAllowed(int status) noexcept {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The whole head of the answer in `writer`, from its status line to the
// empty line, in place of what `head` held: the writer's fields but those
// the connection decides (Content-Length, Connection, Transfer-Encoding), a
// Content-Type sniffed from the body when the handler set none, a Date.
// `close`: the connection closes after the answer; `http10`: the request
// was HTTP/1.0.
void buildResponseHead(std::string& head, const ResponseWriter& writer, bool close, bool http10);

// The reason phrase of a status, "" for one without a standard phrase.
std::string_view reasonPhrase(int status);

}  // namespace web
