#pragma once

// Finding the ends of lines in input that arrives in pieces. A scanner
// remembers how far into the current line it has looked, so that each byte
// is looked at once however many pieces the line comes in: what a piece
// costs does not depend on how much of its line came before it.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace web {

class LineScanner {
 public:
  // How lines end. Crlf: in CR LF alone, as HTTP's own lines do (RFC 9112,
  // 2.2); a bare LF, or a CR before anything but LF, is refused as soon as it
  // arrives. Lf: in LF, with or without a CR before it, as some senders end
  // the lines of a multipart body.
  enum class Ends { Crlf, Lf };

  struct Line {
    enum class Kind { NeedMore, Done, Bad };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;  // when Done: the line without its end
    std::size_t size = 0;    // when Done: the line with its end
  };

  explicit LineScanner(Ends ends = Ends::Crlf) noexcept : ends_(ends) {}

  // Looks for the end of the line that `input` starts with. `input` holds
  // at least what the previous calls for this line were given; only what
  // they did not look at is looked at. After Done or Bad the scanner is
  // ready for the next line.
  //
  // With Crlf, a line that is Done holds no LF; a CR inside it can only
  // have come in the same piece as its end, and is left to the reader of
  // the line, which refuses control characters anyway. A CR inside a line
  // whose end has not come is Bad at once.
  Line scan(std::string_view input) noexcept {
    using Kind = Line::Kind;
    const std::size_t size = input.size();
    const std::size_t from = scanned_ < size ? scanned_ : size;
    if (from == size) {
      scanned_ = from;
      return {};
    }
    const char* const begin = input.data();
    if (const void* lf = std::memchr(begin + from, '\n', size - from)) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
      const bool afterCr = at > 0 && begin[at - 1] == '\r';
      scanned_ = 0;
      if (afterCr) return {Kind::Done, at - 1, at + 1};
      if (ends_ == Ends::Lf) return {Kind::Done, at, at + 1};
      return {Kind::Bad};
    }
    scanned_ = size;
    if (ends_ == Ends::Crlf) {
      // A CR before the last byte is followed by something other than LF;
      // one at the end is looked at again with the byte after it.
      if (std::memchr(begin + from, '\r', size - 1 - from) != nullptr) {
        scanned_ = 0;
        return {Kind::Bad};
      }
      if (begin[size - 1] == '\r') scanned_ = size - 1;
    }
    return {};
  }

  // Bytes of the current line looked at so far: all of it, but for a CR
  // at its end that waits for the byte after it.
  std::size_t scanned() const noexcept { return scanned_; }
  void reset() noexcept { scanned_ = 0; }

 private:
  Ends ends_;
  std::size_t scanned_ = 0;
};

}  // namespace web
