#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/ascii.hpp"

namespace web {

// Header fields as name and value, in the order they came or were set.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first field named `name` (compared without regard to case), or end.
inline HeaderList::const_iterator findHeader(const HeaderList& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// The value of the first field named `name`, or "" when there is none.
inline std::string_view headerValue(const HeaderList& headers, std::string_view name) {
  const auto it = findHeader(headers, name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace web
