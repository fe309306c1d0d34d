/*
 * Encodes text byte by byte, appending to the caller's string so that larger output can grow in
 * one buffer.
 */
#include "site/form_encoding.hpp"

namespace {

bool isKeptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

void appendFormEncoded(std::string_view value, std::string& out) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    // Where char is signed, byte 0xE8 would otherwise give a negative index; unsigned, it yields
    // "%E8".
    const auto c = static_cast<unsigned char>(ch);
    if (isKeptAsIs(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}
