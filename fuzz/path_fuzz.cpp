// Path cleaning and what a redirect does with the clean path: cleaning is
// idempotent, leaves no "." or ".." segment and no empty one, and the quick
// clean-or-not test agrees with it; the escaped Location decodes back to the
// clean path and the HTML-escaped link text holds no markup.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/request_head.hpp"
#include "web/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view path, std::string_view got) {
  std::fprintf(stderr, "path fuzz: %s\n  path: \"%.*s\"\n  got:  \"%.*s\"\n", what,
               static_cast<int>(path.size()), path.data(), static_cast<int>(got.size()),
               got.data());
  std::abort();
}

void checkClean(std::string_view path) {
  const std::string clean = web::cleanPath(path);
  if (clean.empty() || clean.front() != '/') fail("clean path not rooted", path, clean);
  if (web::cleanPath(clean) != clean) fail("cleaning is not idempotent", path, clean);
  if (!web::isCleanPath(clean)) fail("clean path not seen as clean", path, clean);
  if (web::isCleanPath(path) != (clean == path)) fail("isCleanPath disagrees", path, clean);
  if (!path.empty() && path.back() == '/' && clean != "/" && clean.back() != '/') {
    fail("trailing slash lost", path, clean);
  }

  // Segments between slashes: none empty (but after a kept trailing slash),
  // none "." or "..".
  std::string_view rest = std::string_view(clean).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") fail("dot segment left", path, clean);
    if (segment.empty()) fail("empty segment left", path, clean);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void checkEscaping(std::string_view path) {
  const std::string clean = web::cleanPath(path);
  std::string location;
  web::appendEscapedPath(clean, location);
  for (char c : location) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>') {
      fail("escaped path holds a character a URL path cannot", path, location);
    }
  }
  std::string decoded;
  if (!web::unescape(location, decoded, false) || decoded != clean) {
    fail("escaped path does not decode back", path, location);
  }

  std::string html;
  web::appendHtmlEscaped(path, html);
  if (html.find_first_of("<>\"'") != std::string::npos) fail("markup left in HTML", path, html);
  for (std::size_t at = html.find('&'); at != std::string::npos; at = html.find('&', at + 1)) {
    const std::string_view tail = std::string_view(html).substr(at);
    if (!tail.starts_with("&amp;") && !tail.starts_with("&lt;") && !tail.starts_with("&gt;") &&
        !tail.starts_with("&#34;") && !tail.starts_with("&#39;")) {
      fail("bare ampersand in HTML", path, html);
    }
  }
}

// A request-target: whatever path it yields must be cleanable and, for an
// origin-form target, is the target's decoded path before any "?".
void checkTarget(std::string_view input) {
  static constexpr std::string_view kMethods[] = {"GET", "CONNECT", "OPTIONS", "HEAD"};
  const std::string_view method = kMethods[input.empty() ? 0 : input.size() % 4];
  std::string path, query;
  if (!web::parseRequestTarget(method, input, path, query)) return;
  if (!input.empty() && input.front() == '/') {
    std::string decoded;
    const std::string_view raw = input.substr(0, input.find('?'));
    if (!web::unescape(raw, decoded, false) || decoded != path) {
      fail("target path not its decoded path", input, path);
    }
  }
  if (path != "*" && !path.empty() && path.front() == '/') checkClean(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkClean(input);
  checkEscaping(input);
  checkTarget(input);
  return 0;
}
