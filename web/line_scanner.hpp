#pragma once

// Finding the ends of lines in input that arrives in pieces. A scanner
// remembers how far into the current line it has looked, so that each byte
// is looked at once however many pieces the line comes in: what a piece
// costs does not depend on how much of its line came before it.

#include <cstddef>
#include <string_view>

namespace web {

class LineScanner {
 public:
  // How lines end. Crlf: in CR LF alone, as HTTP's own lines do (RFC 9112,
  // 2.2); a bare LF, or a CR before anything but LF, makes the line
  // unreadable as soon as it arrives. Lf: in LF, with or without a CR before
  // it, as some senders end the lines of a multipart body.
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
  Line scan(std::string_view input) noexcept;

  // Bytes of the current line looked at so far: all of it, but for a CR
  // at its end that waits for the byte after it.
  std::size_t scanned() const noexcept { return scanned_; }
  void reset() noexcept { scanned_ = 0; }

 private:
  Ends ends_;
  std::size_t scanned_ = 0;
};

}  // namespace web
