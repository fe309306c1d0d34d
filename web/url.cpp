/*
 * Decodes and encodes URL text and brings paths into a normal form. unescape replaces the contents
 * of its output, while the append functions add to what is there, so a caller can build one string
 * from several pieces. They work byte by byte and do not check that the text is valid UTF-8.
 */
#include "web/url.hpp"

#include <cstddef>

#include "web/ascii.hpp"

namespace web {
namespace {

bool keptInPath(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// "%XX" with upper-case hexadecimal digits (RFC 3986, 2.1).
void appendPercentEscape(char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, since a negative char would index before kHex. A space (0x20) gives digits 2 and 0:
  // "%20".
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

}  // namespace

bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  // Cleared before reading, so `in` must not point into `out`. On failure `out` keeps what was
  // decoded before the bad escape.
  out.clear();
  std::size_t i = 0;
  while (i < in.size()) {
    // Bytes that stand for themselves go in with one append.
    std::size_t plain = i;
    while (plain < in.size() && in[plain] != '%' && !(plusIsSpace && in[plain] == '+')) ++plain;
    out.append(in, i, plain - i);
    i = plain;
    if (i == in.size()) break;
    // Reached only with plusIsSpace set; otherwise the plain run above has taken the '+' along.
    if (in[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Decoded bytes are not scanned again: "%2541" gives "%41", and "%2B" stays a plus even with
    // plusIsSpace.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 3;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  // Declared out here because `path` may view it until the end of the function.
  std::string rooted;
  if (path.empty() || path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }
  // Removes dot segments (RFC 3986, 5.2.4) and empty ones from a rooted
  // path, a ".." at the root staying there: `out` is written as `path` is
  // read.
  std::string out;
  out.reserve(path.size());
  out.push_back('/');
  const std::size_t n = path.size();
  std::size_t r = 1;
  std::size_t dotdot = 1;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before has taken a final ".", so its test of path[r + 1] stays within the path.
      // A name such as "..." is an ordinary segment.
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last segment and the slash before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "/a/b/../c", `out` shrinks from "/a/b" to "/a" and then grows to "/a/c". From "/a",
        // w stops at 1 and the root slash stays.
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // A trailing slash survives, except that the root stays "/".
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// True exactly when cleanPath would return the path unchanged, found without building a string.
bool isCleanPath(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  if (path.find("/./") != std::string_view::npos) return false;
  if (path.find("/../") != std::string_view::npos) return false;
  return !path.ends_with("/.") && !path.ends_with("/..");
}

// Expects an unescaped path: '%' is escaped too, so "%20" would become "%2520". Slashes are kept
// as separators.
void appendEscapedPath(std::string_view path, std::string& out) {
  for (char c : path) {
    if (keptInPath(c)) {
      out.push_back(c);
    } else {
      appendPercentEscape(c, out);
    }
  }
}

// A '+' in the value becomes "%2B", so unescape with plusIsSpace restores it. '&' and '=' are
// escaped and cannot be mistaken for separators.
void appendFormEncoded(std::string_view value, std::string& out) {
  for (char c : value) {
    if (isAlpha(c) || isDigit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercentEscape(c, out);
    }
  }
}

// Both quotes are escaped, so the text also fits inside a quoted attribute value. Escaping twice
// shows: "&lt;" becomes "&amp;lt;".
void appendHtmlEscaped(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace web
