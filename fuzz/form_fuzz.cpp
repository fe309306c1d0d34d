// Form values: the url-encoded parser against a plain model of its rules
// (and the streaming one, fed in pieces, against it),
// the multipart parser fed whole against the same body fed in pieces (a
// connection hands it whatever the network delivers), and the lookup order
// of a request's sources.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/form.hpp"
#include "web/request.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "form fuzz: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%XY" a byte; false on any other use of "%".
bool decodeModel(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] != '%') {
      out += in[i];
    } else if (i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Pairs split on "&" only; empty pairs, pairs with ";" and pairs with a bad
// escape in key or value are dropped; the key ends at the first "=".
web::FormValues queryModel(std::string_view q) {
  web::FormValues out;
  std::size_t start = 0;
  while (start < q.size()) {
    std::size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view pair = q.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    std::string key, value;
    if (!decodeModel(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !decodeModel(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

struct Multipart {
  web::FormValues values;
  bool finished = false;
};

// Feeds the body in pieces whose sizes come from `seed` (0: all at once).
// Gives `text` to `feed` whole (seed 0) or in pieces of 1 to `most` bytes,
// their sizes drawn from `seed`.
template <typename Feed>
void feedInPieces(std::string_view text, std::uint32_t seed, std::size_t most, Feed feed) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = text.size() - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % most);
    }
    feed(text.substr(at, n));
    at += n;
  }
}

Multipart feedMultipart(std::string_view boundary, std::string_view body, std::size_t limit,
                        std::uint32_t seed) {
  web::MultipartParser p;
  p.start(boundary, limit);
  feedInPieces(body, seed, 97, [&p](std::string_view piece) { p.feed(piece); });
  return {p.values(), p.finished()};
}

std::size_t stored(const web::FormValues& values) {
  std::size_t n = 0;
  for (const auto& [k, v] : values) n += k.size() + v.size();
  return n;
}

void checkQuery(std::string_view input) {
  web::FormValues got;
  web::parseQuery(input, got);
  if (got != queryModel(input)) fail("parseQuery disagrees with the model", input);
  // The same text as a url-encoded body streaming by, whole and in pieces.
  std::uint32_t seed = 1;
  for (unsigned char c : input) seed = seed * 31 + c;
  for (std::uint32_t s : {0u, seed | 1, 1u}) {
    web::UrlEncodedParser p;
    p.start(web::kMaxUrlEncodedBody, input.size());
    feedInPieces(input, s, 7, [&p](std::string_view piece) { p.feed(piece); });
    if (p.takeValues() != got) fail("the streaming url-encoded parser disagrees", input);
  }
}

void checkMultipart(std::string_view input) {
  // First line: the boundary; the rest: the body.
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return;
  const std::string_view boundary = input.substr(0, std::min<std::size_t>(lf, 70));
  const std::string_view body = input.substr(lf + 1);

  std::uint32_t seed = 1;
  for (unsigned char c : input) seed = seed * 31 + c;
  seed |= 1;

  const Multipart whole = feedMultipart(boundary, body, web::kMaxMultipartMemory, 0);
  for (std::uint32_t s : {seed, 1u}) {  // 1: mostly tiny pieces
    const Multipart pieces = feedMultipart(boundary, body, web::kMaxMultipartMemory, s);
    if (pieces.values != whole.values || pieces.finished != whole.finished) {
      fail("multipart values depend on how the body is split", input);
    }
  }
  for (const auto& [name, value] : whole.values) {
    if (name.empty()) fail("multipart value without a name", input);
  }

  // A small budget bounds what is kept, however the body arrives.
  const std::size_t limit = static_cast<unsigned char>(input[0]) % 64;
  const Multipart tight = feedMultipart(boundary, body, limit, 0);
  const Multipart tightPieces = feedMultipart(boundary, body, limit, seed);
  if (stored(tight.values) > limit) fail("multipart kept more than its budget", input);
  if (tight.values != tightPieces.values) fail("budgeted values depend on the split", input);
}

// A request with a url-encoded body and a query: the body's values come first.
void checkLookupOrder(std::string_view input) {
  const std::size_t cut = input.find('#');
  if (cut == std::string_view::npos) return;
  const std::string_view body = input.substr(0, cut);
  std::string target = "/f?";
  target.append(input.substr(cut + 1));
  // The query ends at a "#" only in a browser; here it is all request-target.
  web::Request r = web::Request::fromParts(
      "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, std::string(body));

  web::FormValues expected = queryModel(body);
  const web::FormValues query = queryModel(input.substr(cut + 1));
  expected.insert(expected.end(), query.begin(), query.end());
  for (const auto& [key, unused] : expected) {
    std::string first;
    for (const auto& [k, v] : expected) {
      if (k == key) {
        first = v;
        break;
      }
    }
    if (r.formValue(key) != first) fail("form value not the first one in lookup order", input);
  }
  // A key no pair names gives the empty string. The fuzzer can learn any key,
  // this one included, so it counts as absent only when no pair names it.
  constexpr std::string_view kAbsent = "\x01never a key";
  const bool named = std::any_of(expected.begin(), expected.end(),
                                 [&](const auto& pair) { return pair.first == kAbsent; });
  if (!named && !r.formValue(kAbsent).empty()) fail("absent key gave a value", input);
}

void checkBodyKind(std::string_view input) {
  const std::string_view contentType = input.substr(0, input.find('\n'));
  for (std::string_view method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    std::string boundary;
    const web::FormBody kind = web::formBodyKind(method, contentType, boundary);
    if (kind == web::FormBody::Multipart && boundary.empty()) fail("empty boundary", input);
    if (kind == web::FormBody::UrlEncoded && method != "POST" && method != "PUT" &&
        method != "PATCH") {
      fail("url-encoded body read for a method without one", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuery(input);
  checkMultipart(input);
  checkLookupOrder(input);
  checkBodyKind(input);
  return 0;
}
