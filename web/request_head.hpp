#pragma once

// Reading a request head (RFC 9112, 2 to 6): the one place that decides
// whether a head can be read with certainty, and how the body that follows
// it is framed. Whatever it refuses is answered by the server itself and the
// connection closed; no routing or handler sees it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/ascii.hpp"
#include "web/line_scanner.hpp"
#include "web/refusal.hpp"
#include "web/request_impl.hpp"

namespace web {

enum class BodyFraming { None, Length, Chunked };

// The conditional fields of a request (RFC 9110, 13.1), as far as they bear
// on this server, which sends neither entity tags nor Last-Modified. A list
// of entity tags therefore matches none of its representations, and "*"
// matches any: what counts is whether If-Match and If-None-Match came, and
// whether as "*". That is their one form besides a list of tags (RFC 9110,
// 13.1.1 and 13.1.2), so it counts only as a field's whole value; a quoted
// "*" or a list holding one is read as tags. If-Modified-Since and
// If-Unmodified-Since are not gathered: their conditions compare a date with
// the representation's last modification date, which these have none of,
// so they are evaluated by nothing and ignored (RFC 9110, 13.1.3, 13.1.4).
struct Preconditions {
  bool ifMatch = false;
  bool ifMatchAny = false;
  bool ifNoneMatch = false;
  bool ifNoneMatchAny = false;

  // Inline: it sees every field line of every request.
  void add(std::string_view name, std::string_view value) noexcept {
    if (equalsIgnoreCase(name, "If-Match")) {
      ifMatch = true;
      ifMatchAny = ifMatchAny || value == "*";
    } else if (equalsIgnoreCase(name, "If-None-Match")) {
      ifNoneMatch = true;
      ifNoneMatchAny = ifNoneMatchAny || value == "*";
    }
  }
  // What answers instead of the method once the server would otherwise
  // perform it, evaluated in the order of RFC 9110, 13.2.2: 412 when
  // If-Match fails; when If-None-Match fails, 304 for GET and HEAD and 412
  // for other methods; 0 to go on. Methods that select no representation
  // (CONNECT, OPTIONS, TRACE) ignore them (RFC 9110, 13.2.1).
  int failedStatus(std::string_view method) const noexcept;
};

// What the connection needs to know of a head to frame and answer it.
struct HeadFacts {
  // 10 or 11: a request of a later HTTP/1 minor version is read and
  // answered as HTTP/1.1 (RFC 9110, 6.2).
  int version = 11;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  // Whether the connection may serve another request after this one.
  bool keepAlive = true;
  // "Expect: 100-continue" on an HTTP/1.1 request.
  bool expectContinue = false;
  Preconditions preconditions;
};

struct HeadResult {
  enum class Kind { NeedMore, Done, Refused };
  Kind kind = Kind::NeedMore;
  // Bytes of the input that are read and may be dropped: the whole head when
  // Done; empty lines before a request line while NeedMore.
  std::size_t consumed = 0;
  Refusal refusal{};  // when Refused
};

// Splits a request-target into the decoded path and the raw query, by the
// forms of RFC 9112, 3.2: origin form ("/p?q"); absolute form for http and
// https ("http://host/p?q", whose empty path is "/"); "*" for OPTIONS; for
// CONNECT the authority form ("host:port", whose path is empty) as well as
// the origin form. False when the target is none of these for the method.
bool parseRequestTarget(std::string_view method, std::string_view target, std::string& path,
                        std::string& rawQuery);

// Splits a field line (RFC 9112, 5) without its CRLF: field-name ":" OWS
// field-value OWS, with no space before the colon and no control character
// in the value. A line that starts with whitespace would continue the one
// before it (obs-fold): it is refused rather than unfolded, since a front end
// that reads it as a field of its own would frame the request differently.
bool parseFieldLine(std::string_view line, std::string_view& name, std::string_view& value);

// What the fields that frame a request say, gathered over its field lines.
struct FramingFields {
  std::size_t hosts = 0;
  bool hostValid = true;
  bool transferEncoding = false;
  std::size_t codings = 0;         // non-empty Transfer-Encoding elements
  std::size_t chunkedCodings = 0;  // of which "chunked"
  bool chunkedLast = false;
  bool codingsValid = true;
  std::optional<std::uint64_t> contentLength;
  bool contentLengthValid = true;
  bool close = false;
  bool keepAlive = false;
  bool expectContinue = false;
  bool expectUnknown = false;

  void add(std::string_view name, std::string_view value);
};

// Reads one request head from the start of a connection's input, as it
// arrives. Feed it the whole unparsed input each time; it reads each line
// as its end arrives and remembers where it stopped, so that every byte is
// looked at once however many pieces the head comes in. A line that cannot
// be read is refused as soon as it ends, or, for a bad line end or method,
// as soon as that byte arrives.
class RequestHeadParser {
 public:
  HeadResult parse(std::string_view input, Request::Impl& request, HeadFacts& facts);
  // Ready for the next head.
  void reset() noexcept { *this = RequestHeadParser(); }

 private:
  bool methodMayBeRead(std::string_view head) noexcept;

  bool started_ = false;      // a byte of the request line has come
  bool methodEnded_ = false;  // its space has come
  std::size_t methodChecked_ = 0;
  bool requestLineRead_ = false;
  std::size_t lineStart_ = 0;    // of the line being read, in the head
  std::size_t fieldsStart_ = 0;  // of the first field line, in the head
  LineScanner scanner_;
  FramingFields fields_;
};

}  // namespace web
