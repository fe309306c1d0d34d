/*
 * Splits a request body that arrives in arbitrary pieces into runs of body bytes, checking the
 * framing on the way. After start(), the caller repeats next(), each time dropping the consumed
 * bytes from the front of its input, until Done or Malformed. A body of known length stays in one
 * state; a chunked one cycles through size line, data and the CRLF after the data, until a size of
 * zero leads to the trailer, whose empty line ends it. The same counter serves the whole body or
 * the current chunk.
 */
#include "web/body_decoder.hpp"

#include <algorithm>

#include "web/ascii.hpp"
#include "web/limits.hpp"

namespace web {
namespace {

using Step = BodyDecoder::Step;
using Kind = Step::Kind;

Step malformed() { return {Kind::Malformed, 0, {}}; }
Step needMore() { return {Kind::NeedMore, 0, {}}; }
Step progress(std::size_t consumed) { return {Kind::Progress, consumed, {}}; }

// quoted-string (RFC 9110, 5.6.4) at the start of `s`: its length, or 0 when
// there is none. It cannot hold CR or LF, so it never runs past its line.
std::size_t quotedStringLength(std::string_view s) {
  // The length counts both quotes, so even an empty string gives 2 and 0 is free to mean none. In
  // "a\"b" the escaped quote is stepped over and the result is 6.
  if (!s.starts_with('"')) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i == s.size()) return 0;
      if (!isVisible(s[i]) && !isOws(s[i]) && !isObsText(s[i])) return 0;
    } else if (!isVisible(c) && !isOws(c) && !isObsText(c)) {
      return 0;
    }
  }
  return 0;
}

std::size_t tokenLength(std::string_view s) {
  return static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), isTokenChar) - s.begin());
}

std::size_t owsLength(std::string_view s) {
  return static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), isOws) - s.begin());
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// with chunk-ext-val = token / quoted-string (RFC 9112, 7.1.1).
bool isChunkExtensions(std::string_view s) {
  // Each turn takes one extension off the front: ";a=1;b" takes two. Whitespace must lead to a
  // semicolon, so a line ending in a space after its size is refused.
  while (!s.empty()) {
    s.remove_prefix(owsLength(s));
    if (!s.starts_with(';')) return false;
    s.remove_prefix(1);
    s.remove_prefix(owsLength(s));
    const std::size_t name = tokenLength(s);
    if (name == 0) return false;
    s.remove_prefix(name);
    // Whitespace is removed here only when an equals sign follows; otherwise the next turn deals
    // with it.
    const std::size_t ows = owsLength(s);
    if (s.substr(ows).starts_with('=')) {
      s.remove_prefix(ows + 1);
      s.remove_prefix(owsLength(s));
      std::size_t value = tokenLength(s);
      if (value == 0) value = quotedStringLength(s);
      if (value == 0) return false;
      s.remove_prefix(value);
    }
  }
  return true;
}

// chunk-size [ chunk-ext ]: the size, or nullopt.
std::optional<std::uint64_t> parseChunkLine(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    // The shift would push out a digit if the top four bits were in use. Sixteen F digits still
    // fit; a seventeenth is refused, while leading zeros cost nothing.
    if (size > (UINT64_MAX >> 4)) return std::nullopt;
    size = size << 4 | static_cast<std::uint64_t>(hexValue(line[i]));
  }
  if (i == 0 || !isChunkExtensions(line.substr(i))) return std::nullopt;
  return size;
}

}  // namespace

void BodyDecoder::start(BodyFraming framing, std::uint64_t contentLength) {
  seen_ = 0;
  trailerBytes_ = 0;
  remaining_ = 0;
  line_.reset();
  chunked_ = framing == BodyFraming::Chunked;
  switch (framing) {
    case BodyFraming::None:
      state_ = State::Done;
      break;
    case BodyFraming::Length:
      remaining_ = contentLength;
      // A length of zero is done at once, since data() would wait for input that need not come.
      state_ = contentLength > 0 ? State::Length : State::Done;
      break;
    case BodyFraming::Chunked:
      state_ = State::ChunkSize;
      break;
  }
}

std::optional<std::uint64_t> BodyDecoder::lengthRemaining() const noexcept {
  // For a chunked body the counter covers the current chunk only, which says nothing of the whole.
  if (chunked_) return std::nullopt;
  return remaining_;
}

BodyDecoder::Step BodyDecoder::next(std::string_view input) {
  switch (state_) {
    case State::Length:
      return data(input, State::Done);
    case State::ChunkSize:
      return chunkSize(input);
    case State::ChunkData:
      return data(input, State::ChunkDataEnd);
    case State::ChunkDataEnd:
      // Waits for both bytes, as the CR may arrive without its LF.
      if (input.size() < 2) return needMore();
      if (!input.starts_with("\r\n")) return malformed();
      state_ = State::ChunkSize;
      return progress(2);
    case State::Trailer:
      return trailer(input);
    case State::Done:
      // Consumes nothing: bytes after the body belong to the next request.
      return {Kind::Done, 0, {}};
  }
  return malformed();
}

BodyDecoder::Step BodyDecoder::data(std::string_view input, State after) {
  if (input.empty()) return needMore();
  // With 10 bytes remaining, an input of 4 is taken whole; an input of 9 then gives 6 and leaves 3
  // for what follows. The minimum is taken in 64 bits, and never exceeds the input's size, so the
  // cast loses nothing.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
  remaining_ -= n;
  seen_ += n;
  if (remaining_ == 0) state_ = after;
  return {state_ == State::Done ? Kind::Done : Kind::Progress, n, input.substr(0, n)};
}

BodyDecoder::Step BodyDecoder::chunkSize(std::string_view input) {
  const LineScanner::Line line = line_.scan(input);
  if (line.kind == LineScanner::Line::Kind::Bad) return malformed();
  if (line.kind == LineScanner::Line::Kind::NeedMore) {
    // An unfinished line is refused once it is too long, rather than buffered without end. A line
    // that arrives complete skips this branch, hence the second check below.
    return line_.scanned() > kChunkLineLimit ? malformed() : needMore();
  }
  if (line.length > kChunkLineLimit) return malformed();
  const auto size = parseChunkLine(input.substr(0, line.length));
  if (!size) return malformed();
  remaining_ = *size;
  state_ = *size == 0 ? State::Trailer : State::ChunkData;
  return progress(line.size);
}

// trailer-section = *( field-line CRLF ), then CRLF: each line is checked as
// a head's would be and dropped.
BodyDecoder::Step BodyDecoder::trailer(std::string_view input) {
  // Cannot wrap: a total past the limit is answered Malformed below, and the caller must not go on
  // after that.
  const std::size_t room = kTrailerLimit - trailerBytes_;
  const LineScanner::Line line = line_.scan(input);
  if (line.kind == LineScanner::Line::Kind::Bad) return malformed();
  if (line.kind == LineScanner::Line::Kind::NeedMore) {
    return line_.scanned() > room ? malformed() : needMore();
  }
  if (line.length > room) return malformed();
  if (line.length == 0) {
    state_ = State::Done;
    return {Kind::Done, 2, {}};
  }
  std::string_view name;
  std::string_view value;
  if (!parseFieldLine(input.substr(0, line.length), name, value)) return malformed();
  trailerBytes_ += line.size;
  // The room was compared without the line's ending, which the total includes: with room for 10, a
  // line of 10 passes above but counts 12 and is refused here.
  if (trailerBytes_ > kTrailerLimit) return malformed();
  return progress(line.size);
}

}  // namespace web
