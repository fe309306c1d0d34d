#pragma once

#include <string_view>

namespace site {

// The address by which the site's own pages point back at it.
inline constexpr std::string_view baseURL = "http://localhost:3000";
inline constexpr unsigned short kPort = 3000;

}  // namespace site
