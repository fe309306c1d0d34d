#pragma once

// Why the server refuses a request, one reason for each thing it refuses:
// the status of the answer and the words after its reason phrase come from
// the reason, in one table. The connection closes after a refusal.

#include <cstdint>
#include <string_view>

namespace web {

enum class Refusal : std::uint8_t {
  // A head that cannot be read with certainty (RFC 9112).
  BadMethod,          // a byte of the method that no token has
  BadLineEnd,         // a bare CR or LF (2.2)
  HeadTooLarge,       // past kHeadLimit: 431
  BadRequestLine,     // not method SP target SP version (3)
  BadVersion,         // not HTTP/DIGIT.DIGIT (2.3)
  OtherMajorVersion,  // HTTP/2.0 and the like: 505
  BadTarget,          // a byte no target has, or no target form (3.2)
  BadFieldLine,       // no colon, obs-fold, a space before the colon (5)
  TooManyHosts,
  NoHost,
  BadHost,
  BadContentLength,
  LengthAndChunked,     // both Transfer-Encoding and Content-Length (6.1)
  BadTransferEncoding,  // a coding list that cannot be read
  BodyLengthUnknown,    // chunked not last, or twice (6.3)
  UnsupportedCoding,    // a coding before chunked: 501
  UnknownExpectation,   // 417
  // What came after the head.
  HeadTimedOut,     // not whole within the head's time: 408
  NoRoomForHead,    // no room in the memory budget by then: 503
  LocationTooLong,  // a redirect's Location past kMaxRedirectLocation: 414
  BadChunk,         // chunked framing that cannot be read
  BodyPaused,       // a body's bytes paused past the body timeout: 408
  NoRoomForBody,    // no room in the memory budget for a body: 503
  FormOverBudget,   // a form that could never fit the memory budget: 503
  BodyEnded,        // the client ended its sending within a body: 400
};

// What the answer says: its status, and a few words after the reason phrase
// ("" for none).
struct RefusalAnswer {
  int status;
  std::string_view words;
};

constexpr RefusalAnswer answerTo(Refusal r) noexcept {
  switch (r) {
    case Refusal::HeadTooLarge:
      return {431, {}};
    case Refusal::OtherMajorVersion:
      return {505, "this server speaks HTTP/1.1"};
    case Refusal::TooManyHosts:
      return {400, "too many Host headers"};
    case Refusal::NoHost:
      return {400, "missing required Host header"};
    case Refusal::BadHost:
      return {400, "invalid Host header"};
    case Refusal::BadContentLength:
      return {400, "invalid Content-Length"};
    case Refusal::LengthAndChunked:
      return {400, "both Transfer-Encoding and Content-Length"};
    case Refusal::BadTransferEncoding:
      return {400, "invalid Transfer-Encoding"};
    case Refusal::BodyLengthUnknown:
      return {400, "body length unknown"};
    case Refusal::UnsupportedCoding:
      return {501, "Unsupported transfer encoding"};
    case Refusal::UnknownExpectation:
      return {417, {}};
    case Refusal::HeadTimedOut:
    case Refusal::BodyPaused:
      return {408, {}};
    case Refusal::NoRoomForHead:
    case Refusal::NoRoomForBody:
    case Refusal::FormOverBudget:
      return {503, {}};
    case Refusal::LocationTooLong:
      return {414, {}};
    case Refusal::BadMethod:
    case Refusal::BadLineEnd:
    case Refusal::BadRequestLine:
    case Refusal::BadVersion:
    case Refusal::BadTarget:
    case Refusal::BadFieldLine:
    case Refusal::BadChunk:
    case Refusal::BodyEnded:
      break;
  }
  return {400, {}};
}

}  // namespace web
