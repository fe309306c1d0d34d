#include "web/response_head.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <ostream>  // Boost's string_view printing needs it declared first

#include <boost/beast/http/status.hpp>

#include "web/ascii.hpp"
#include "web/response_writer.hpp"
#include "web/sniff.hpp"

namespace web {

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion always fits; it writes no NUL, and
  // res.ptr marks the end.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

std::string_view reasonPhrase(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  if (const std::string_view reason = reasonPhrase(status); !reason.empty()) {
    out.append(reason);
  } else {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  }
  out.append("\r\n");
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // Where the value begins, so that the replacement below leaves the line ends already in `out`
  // intact.
  const std::size_t start = out.size();
  out.append(value);
  // A line break in a value would end the field early (RFC 9112, 5.2): each
  // CR and LF goes out as a space. Values rarely hold one, so look first.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  out.append("\r\n");
}

std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[29];
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                  t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec);
    std::copy_n(buf, sizeof cache.text, cache.text);
    cache.second = now;
  }
  // The view points into this thread's cache, which a later call may overwrite: use or copy it
  // before then.
  return {cache.text, sizeof cache.text};
}

void buildResponseHead(std::string& head, const ResponseWriter& writer, bool close, bool http10) {
  const int status = writer.status();
  const std::string& body = writer.body();
  const bool withBody = bodyAllowed(status);
  head.clear();
  appendStatusLine(head, status);
  if (withBody && !body.empty() && !writer.hasHeader("Content-Type") &&
      writer.header("Content-Encoding").empty()) {
    appendHeader(head, "Content-Type", detectContentType(body));
  }
  bool hasDate = false;
  for (const auto& [name, value] : writer.headers()) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Connection") ||
        equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;  // the connection decides these
    }
    if (equalsIgnoreCase(name, "Date")) hasDate = true;
    appendHeader(head, name, value);
  }
  if (!hasDate) appendHeader(head, "Date", httpDate());
  // The body is always framed by its length, never chunked: an HTTP/1.0
  // client reads it too (RFC 9112, 6.1).
  if (withBody) {
    head.append("Content-Length: ");
    appendNumber(head, body.size());
    head.append("\r\n");
  }
  // The status line says HTTP/1.1, by which a client takes the connection
  // to persist unless told "close" (RFC 9112, 9.3): an HTTP/1.0 request's
  // answer says it too when the connection closes, and "keep-alive" when
  // it persists, as an HTTP/1.0 client looks for.
  if (close) {
    head.append("Connection: close\r\n");
  } else if (http10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
}

}  // namespace web
