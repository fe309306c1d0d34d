/*
 * Encodes a string of the 256 byte values and undoes the result with a small decoder written here,
 * so the encoder is not judged by the library's own decoder. A table then runs web::unescape over
 * good and malformed input, in both its form and its path mode.
 */
#include "web/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace {

// Takes upper-case digits only, which the caller checks first. 'E' gives 69 - 65 + 10 = 14, so %E9
// becomes 14 * 16 + 9 = 233.
int fromHex(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

TEST(FormEncodingTest, EveryByteSurvivesAndNoneEscapesTheAttribute) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string encoded;
  web::appendFormEncoded(all, encoded);

  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("*-._").find(c) != std::string_view::npos;
    if (plain) {
      decoded += c;
    } else if (c == '+') {
      decoded += ' ';
    } else {
      ASSERT_EQ(c, '%') << "at " << i;
      // The loop body runs only when encoded is not empty, so size() - 1 cannot wrap; both digits
      // must lie inside the string before they are read.
      ASSERT_LE(i + 2, encoded.size() - 1);
      const char hi = encoded[i + 1];
      const char lo = encoded[i + 2];
      ASSERT_TRUE(std::isxdigit(hi) && !std::islower(hi) && std::isxdigit(lo) && !std::islower(lo));
      decoded += static_cast<char>(fromHex(hi) * 16 + fromHex(lo));
      i += 2;
    }
  }
  EXPECT_EQ(decoded, all);
}

// Percent-decoding (WHATWG URL, application/x-www-form-urlencoded parsing):
// a '%' must have two hex digits after it, '+' is a space only in forms,
// and every other byte stands for itself.
TEST(UnescapeTest, Table) {
  struct Case {
    std::string_view in;
    bool plusIsSpace;
    bool ok;
    std::string_view out;
  };
  const Case cases[] = {
      {"", true, true, ""},
      {"plain", true, true, "plain"},
      {"a+b", true, true, "a b"},
      {"a+b", false, true, "a+b"},
      {"%41%62c", true, true, "Abc"},
      {"x%2By%2b", true, true, "x+y+"},
      {"%e2%82%AC", false, true, "\xE2\x82\xAC"},
      {"++", true, true, "  "},
      {"%00", true, true, std::string_view("\0", 1)},
      {"%", true, false, ""},
      {"ab%4", true, false, ""},
      {"%zz", true, false, ""},
      {"%4g", false, false, ""},
      {"%%41", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.plusIsSpace ? " (form)" : " (path)"));
    // Starts non-empty so that an unescape which appended instead of replacing would fail even on
    // the empty input.
    std::string out = "left over";
    const bool ok = web::unescape(c.in, out, c.plusIsSpace);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
