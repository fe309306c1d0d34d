#pragma once

#include <algorithm>
#include <string_view>

namespace web {

// HTTP's names and tokens are ASCII and compared without regard to case,
// whatever the locale says.
constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

}  // namespace web
