#pragma once

#include <string>
#include <string_view>

namespace web {

// Percent-decodes `in` onto `out` (cleared first). With `plusIsSpace`, as in
// a query, "+" reads as a space. False on a "%" not followed by two hex digits.
bool unescape(std::string_view in, std::string& out, bool plusIsSpace);

// The canonical form of a path: rooted, no "." or ".." segments, no repeated
// slashes; a trailing slash is kept unless the result is "/".
std::string cleanPath(std::string_view path);

// Whether cleanPath(path) == path, without building the clean path.
bool isCleanPath(std::string_view path) noexcept;

// Appends `path` percent-encoded for use in a URL path ("/" stays, "?" and
// anything outside the unreserved and sub-delimiter characters is escaped).
void appendEscapedPath(std::string_view path, std::string& out);

// Appends `value` as the application/x-www-form-urlencoded serializer of the
// WHATWG URL Standard does: ASCII letters, digits and "*-._" as they are, a
// space as "+", every other byte as "%XX". The result can stand in an HTML
// attribute without ending it.
void appendFormEncoded(std::string_view value, std::string& out);

// Appends `text` with & < > " ' replaced by character references.
void appendHtmlEscaped(std::string_view text, std::string& out);

}  // namespace web
