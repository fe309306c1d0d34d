#pragma once

#include <string_view>

namespace web {

// The Content-Type of a body judged from its first bytes (at most 512), by
// the WHATWG MIME Sniffing rules for an unknown type (leading whitespace
// skipped), named with the charset where there is one: "text/html;
// charset=utf-8", "image/png", ... and, when nothing else matches,
// "text/plain; charset=utf-8" for text or "application/octet-stream".
std::string_view detectContentType(std::string_view data) noexcept;

}  // namespace web
