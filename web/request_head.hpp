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

#include "web/line_scanner.hpp"
#include "web/request_impl.hpp"

namespace web {

enum class BodyFraming { None, Length, Chunked };

// What the connection needs to know of a head to frame and answer it.
struct HeadFacts {
  int version = 11;  // 10 or 11
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  // Whether the connection may serve another request after this one.
  bool keepAlive = true;
  // "Expect: 100-continue" on an HTTP/1.1 request.
  bool expectContinue = false;
};

struct HeadResult {
  enum class Kind { NeedMore, Done, Refused };
  Kind kind = Kind::NeedMore;
  // Bytes of the input that are read and may be dropped: the whole head when
  // Done; empty lines before a request line while NeedMore.
  std::size_t consumed = 0;
  int status = 0;           // when Refused: 400, 417, 431 or 501
  std::string_view reason;  // when Refused: a few words for the answer, or ""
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
