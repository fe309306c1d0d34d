#include "web/request_head.hpp"

#include <algorithm>
#include <optional>

#include "web/ascii.hpp"
#include "web/limits.hpp"
#include "web/url.hpp"

namespace web {
namespace {

constexpr std::string_view kCrlf = "\r\n";

HeadResult refuse(Refusal why) { return {HeadResult::Kind::Refused, 0, why}; }

// Why a line is refused that holds a CR: a CR before anything but LF, as
// when the line comes in pieces and the scanner refuses it (LineScanner
// leaves a CR to the line's reader when it comes with the line's end).
Refusal refusedLine(std::string_view line, Refusal otherwise) noexcept {
  return line.find('\r') != std::string_view::npos ? Refusal::BadLineEnd : otherwise;
}

// Calls `each` with every non-empty element of a comma-separated list
// (RFC 9110, 5.6.1), its surrounding whitespace trimmed; stops early when
// `each` returns false, and then returns false.
template <typename Each>
bool forEachListElement(std::string_view list, Each each) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trimOws(list.substr(0, comma));
    if (!element.empty() && !each(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// 1*DIGIT, within 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool isPort(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), isDigit); }

// reg-name or IPv4address: unreserved, sub-delims and percent-escapes.
bool isRegName(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c)) {
      return false;
    }
  }
  return true;
}

// IP-literal without its brackets: an IPv6 address or IPvFuture, told apart
// only as far as their characters go.
bool isIpLiteralBody(std::string_view s) noexcept {
  if (s.empty()) return false;
  if (s.front() == 'v' || s.front() == 'V') {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    const std::string_view version = s.substr(1, dot - 1);
    if (!std::all_of(version.begin(), version.end(), [](char c) { return hexValue(c) >= 0; }))
      return false;
    const std::string_view rest = s.substr(dot + 1);
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return hexValue(c) >= 0 || c == ':' || c == '.'; });
}

// uri-host [ ":" port ]; with `portRequired`, as the authority form needs.
bool isHostAndPort(std::string_view s, bool portRequired) noexcept {
  std::string_view host = s;
  std::optional<std::string_view> port;
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    host = s.substr(0, close + 1);
    const std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (!isIpLiteralBody(host.substr(1, host.size() - 2))) return false;
  } else {
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    if (!isRegName(host)) return false;
  }
  if (portRequired && (!port || port->empty() || host.empty())) return false;
  return !port || isPort(*port);
}

// Origin form: absolute-path [ "?" query ]. The path is decoded for routing;
// a malformed percent-escape makes it unusable.
bool splitOriginForm(std::string_view target, std::string& path, std::string& rawQuery) {
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) rawQuery.assign(target.substr(q + 1));
  return unescape(target.substr(0, q), path, false);
}

// The request line (RFC 9112, 3): method SP request-target SP HTTP-version,
// each separated by exactly one space. Nothing when it is read; else why it
// is refused, a major version other than 1 among them, whose framing this
// server cannot know (RFC 9110, 6.2 and 15.6.6).
std::optional<Refusal> parseRequestLine(std::string_view line, Request::Impl& request,
                                        int& version) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Refusal::BadRequestLine;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refusal::BadRequestLine;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view httpVersion = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return Refusal::BadRequestLine;
  // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive (RFC 9112, 2.3).
  // A later minor version of HTTP/1 is read as HTTP/1.1, the highest this
  // server speaks (RFC 9110, 6.2).
  if (httpVersion.size() != 8 || !httpVersion.starts_with("HTTP/") || !isDigit(httpVersion[5]) ||
      httpVersion[6] != '.' || !isDigit(httpVersion[7])) {
    return Refusal::BadVersion;
  }
  if (httpVersion[5] != '1') return Refusal::OtherMajorVersion;
  version = httpVersion[7] == '0' ? 10 : 11;
  // A target is visible ASCII and carries no fragment (RFC 9112, 3.2). The
  // characters that browsers leave unescaped ({ } | ^ ` and the like, by the
  // WHATWG URL Standard's percent-encode sets) frame nothing and are kept.
  if (!std::all_of(target.begin(), target.end(), [](char c) { return isVisible(c) && c != '#'; }))
    return Refusal::BadTarget;
  request.method.assign(method);
  request.target.assign(target);
  if (!parseRequestTarget(request.method, request.target, request.path, request.rawQuery)) {
    return Refusal::BadTarget;
  }
  return std::nullopt;
}

// Decides the framing of the body and the fate of the connection from the
// gathered fields (RFC 9112, 6 and 9.3), or refuses the request.
HeadResult frame(const FramingFields& f, HeadFacts& facts) {
  if (f.hosts > 1) return refuse(Refusal::TooManyHosts);
  if (f.hosts == 0 && facts.version >= 11) return refuse(Refusal::NoHost);
  if (!f.hostValid) return refuse(Refusal::BadHost);
  if (!f.contentLengthValid) return refuse(Refusal::BadContentLength);
  if (f.transferEncoding) {
    if (f.contentLength) return refuse(Refusal::LengthAndChunked);
    if (!f.codingsValid || f.codings == 0) return refuse(Refusal::BadTransferEncoding);
    // Without chunked last the body's end cannot be known (RFC 9112, 6.3).
    if (!f.chunkedLast || f.chunkedCodings > 1) return refuse(Refusal::BodyLengthUnknown);
    if (f.codings > 1) return refuse(Refusal::UnsupportedCoding);
    facts.framing = BodyFraming::Chunked;
  } else if (f.contentLength) {
    facts.contentLength = *f.contentLength;
    facts.framing = *f.contentLength > 0 ? BodyFraming::Length : BodyFraming::None;
  }
  if (f.expectUnknown) return refuse(Refusal::UnknownExpectation);
  facts.expectContinue =
      f.expectContinue && facts.version >= 11 && facts.framing != BodyFraming::None;
  facts.keepAlive = facts.version >= 11 ? !f.close : f.keepAlive && !f.close;
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing: it is
  // answered, then the connection is closed (RFC 9112, 6.1).
  if (f.transferEncoding && facts.version < 11) facts.keepAlive = false;
  return {HeadResult::Kind::Done, 0, {}};
}

}  // namespace

void FramingFields::add(std::string_view name, std::string_view value) {
  if (equalsIgnoreCase(name, "Host")) {
    ++hosts;
    hostValid = hostValid && isHostAndPort(value, false);
  } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
    transferEncoding = true;
    forEachListElement(value, [&](std::string_view coding) {
      // transfer-coding = token *( OWS ";" OWS transfer-parameter )
      const std::string_view codingName = trimOws(coding.substr(0, coding.find(';')));
      codingsValid = codingsValid && isToken(codingName);
      const bool chunked = equalsIgnoreCase(coding, "chunked");
      ++codings;
      chunkedCodings += chunked ? 1 : 0;
      chunkedLast = chunked;
      return true;
    });
  } else if (equalsIgnoreCase(name, "Content-Length")) {
    // A list of one value repeated is read as that value (RFC 9110, 8.6);
    // every element must be a number.
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const auto n = parseDecimal(trimOws(rest.substr(0, comma)));
      if (!n || (contentLength && *contentLength != *n)) {
        contentLengthValid = false;
        break;
      }
      contentLength = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (equalsIgnoreCase(name, "Connection")) {
    forEachListElement(value, [&](std::string_view option) {
      close = close || equalsIgnoreCase(option, "close");
      keepAlive = keepAlive || equalsIgnoreCase(option, "keep-alive");
      return true;
    });
  } else if (equalsIgnoreCase(name, "Expect")) {
    forEachListElement(value, [&](std::string_view expectation) {
      if (equalsIgnoreCase(expectation, "100-continue")) {
        expectContinue = true;
      } else {
        expectUnknown = true;
      }
      return true;
    });
  }
}

int Preconditions::failedStatus(std::string_view method) const noexcept {
  if (method == "CONNECT" || method == "OPTIONS" || method == "TRACE") return 0;
  // If-Match is true when "*" came: every path served has a representation.
  if (ifMatch && !ifMatchAny) return 412;
  // If-None-Match is false when "*" came.
  if (ifNoneMatch && ifNoneMatchAny) return method == "GET" || method == "HEAD" ? 304 : 412;
  return 0;
}

bool parseRequestTarget(std::string_view method, std::string_view target, std::string& path,
                        std::string& rawQuery) {
  path.clear();
  rawQuery.clear();
  if (target.starts_with('/')) return splitOriginForm(target, path, rawQuery);
  if (target == "*") {
    path.assign(1, '*');  // not `= "*"`: GCC 12 at -O3 warns falsely (-Wrestrict)
    return method == "OPTIONS";
  }
  if (method == "CONNECT") return isHostAndPort(target, true);
  // Absolute form: only for this server's own schemes, with an authority
  // and no user information (RFC 9110, 4.2).
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = target.substr(0, colon);
  if (!equalsIgnoreCase(scheme, "http") && !equalsIgnoreCase(scheme, "https")) return false;
  std::string_view rest = target.substr(colon + 3);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.empty() || !isHostAndPort(authority, false)) return false;
  rest.remove_prefix(authorityEnd);
  if (rest.empty() || rest.front() == '?') {
    if (!rest.empty()) rawQuery.assign(rest.substr(1));
    path.assign(1, '/');
    return true;
  }
  return splitOriginForm(rest, path, rawQuery);
}

bool parseFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  value = trimOws(line.substr(colon + 1));
  if (!isToken(name)) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return isVisible(c) || isObsText(c) || isOws(c); });
}

// The method, checked as its bytes come: a token, ended by a space.
bool RequestHeadParser::methodMayBeRead(std::string_view head) noexcept {
  std::size_t i = methodChecked_;
  for (; i < head.size(); ++i) {
    if (head[i] == ' ') {
      methodEnded_ = true;
      return i > 0;
    }
    if (!isTokenChar(head[i])) return false;
  }
  methodChecked_ = i;
  return true;
}

HeadResult RequestHeadParser::parse(std::string_view input, Request::Impl& request,
                                    HeadFacts& facts) {
  std::size_t start = 0;
  if (!started_) {
    // Empty lines before a request line are ignored (RFC 9112, 2.2).
    while (input.substr(start).starts_with(kCrlf)) start += 2;
    input.remove_prefix(start);
    if (input.empty() || input == "\r") return {HeadResult::Kind::NeedMore, start, {}};
    started_ = true;
  }
  const std::string_view head = input;
  if (!methodEnded_ && !methodMayBeRead(head)) return refuse(Refusal::BadMethod);

  while (true) {
    const std::string_view rest = head.substr(lineStart_);
    const LineScanner::Line line = scanner_.scan(rest);
    // Lines end in CRLF alone: a bare CR or LF is refused (RFC 9112, 2.2),
    // since another reader may split the head there.
    if (line.kind == LineScanner::Line::Kind::Bad) return refuse(Refusal::BadLineEnd);
    if (line.kind == LineScanner::Line::Kind::NeedMore) {
      if (head.size() > kHeadLimit) return refuse(Refusal::HeadTooLarge);
      return {HeadResult::Kind::NeedMore, start, {}};
    }
    const std::size_t lineEnd = lineStart_ + line.size;
    if (lineEnd > kHeadLimit) return refuse(Refusal::HeadTooLarge);
    const std::string_view text = rest.substr(0, line.length);
    if (!requestLineRead_) {
      facts = HeadFacts{};
      if (const std::optional<Refusal> why = parseRequestLine(text, request, facts.version)) {
        return refuse(refusedLine(text, *why));
      }
      requestLineRead_ = true;
      fieldsStart_ = lineEnd;
    } else if (text.empty()) {
      // The field lines are kept as they came, for handlers to look up.
      request.fields.assign(head.substr(fieldsStart_, lineStart_ - fieldsStart_));
      HeadResult result = frame(fields_, facts);
      if (result.kind == HeadResult::Kind::Done) result.consumed = start + lineEnd;
      return result;
    } else {
      std::string_view name;
      std::string_view value;
      if (!parseFieldLine(text, name, value)) {
        return refuse(refusedLine(text, Refusal::BadFieldLine));
      }
      fields_.add(name, value);
      facts.preconditions.add(name, value);
    }
    lineStart_ = lineEnd;
  }
}

}  // namespace web
