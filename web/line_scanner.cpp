#include "web/line_scanner.hpp"

#include <cstring>

namespace web {

LineScanner::Line LineScanner::scan(std::string_view input) noexcept {
  using Kind = Line::Kind;
  const char* const begin = input.data();
  const std::size_t from = scanned_ < input.size() ? scanned_ : input.size();
  if (from == input.size()) {
    scanned_ = from;
    return {};
  }
  if (ends_ == Ends::Lf) {
    const void* lf = std::memchr(begin + from, '\n', input.size() - from);
    if (lf == nullptr) {
      scanned_ = input.size();
      return {};
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
    scanned_ = 0;
    return {Kind::Done, at > 0 && input[at - 1] == '\r' ? at - 1 : at, at + 1};
  }
  // A bare LF is refused where it stands rather than when a CR LF comes
  // later: the bytes before the first CR are searched for LF as well.
  const void* cr = std::memchr(begin + from, '\r', input.size() - from);
  const std::size_t at =
      cr == nullptr ? input.size() : static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
  if (std::memchr(begin + from, '\n', at - from) != nullptr) {
    scanned_ = 0;
    return {Kind::Bad};
  }
  if (at == input.size()) {
    scanned_ = at;
    return {};
  }
  if (at + 1 == input.size()) {
    scanned_ = at;  // the CR is looked at again with the byte after it
    return {};
  }
  scanned_ = 0;
  if (input[at + 1] != '\n') return {Kind::Bad};
  return {Kind::Done, at, at + 2};
}

}  // namespace web
