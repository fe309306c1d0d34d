// The two snowflake parameters against the C library, where its rules and
// ours agree: strtoll for signed digit runs, strtod (correctly rounded in
// glibc) for plain decimal and hexadecimal numbers, compared bit for bit.
// Outside that subset: the rules that differ, checked on their own.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "drawing/koch_params.hpp"

namespace {

using drawing::parseLiv;
using drawing::parseSegm;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "params fuzz: %s\n  text: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::size_t digitRun(std::string_view s, std::size_t at, bool hex) {
  std::size_t n = 0;
  while (at + n < s.size() && (hex ? isHexDigit(s[at + n]) : isDigit(s[at + n]))) ++n;
  return n;
}

// [+-] digits, or [+-] digits "." digits with digits on at least one side,
// then an optional exponent; for hex, "0x" first and the "p" exponent required.
bool isPlainNumber(std::string_view s, bool hex) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (hex) {
    if (s.size() - i < 2 || s[i] != '0' || (s[i + 1] | 0x20) != 'x') return false;
    i += 2;
  }
  std::size_t mantissa = digitRun(s, i, hex);
  i += mantissa;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction = digitRun(s, i + 1, hex);
    mantissa += fraction;
    i += 1 + fraction;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] | 0x20) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = digitRun(s, i, false);
    if (exponent == 0) return false;
    i += exponent;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

void checkLiv(std::string_view text) {
  const std::int64_t got = parseLiv(text);
  const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  const std::string_view digits = text.substr(sign ? 1 : 0);
  const std::size_t run = digitRun(digits, 0, false);

  if (!digits.empty() && run == digits.size()) {
    // A pure signed digit run: strtoll's answer, saturation included.
    errno = 0;
    const long long want = std::strtoll(std::string(text).c_str(), nullptr, 10);
    if (got != want) fail("parseLiv differs from strtoll", text);
    return;
  }
  // Anything else is 0, unless a long text's digits overflowed before the
  // first stray character: then the extreme of its sign. The digits are read
  // into an unsigned 64-bit word, so overflow means past 2^64 - 1.
  std::int64_t want = 0;
  if (text.size() >= 19 && run > 0) {
    errno = 0;
    std::strtoull(std::string(digits.substr(0, run)).c_str(), nullptr, 10);
    if (errno == ERANGE) {
      want = !text.empty() && text[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
    }
  }
  if (got != want) fail("parseLiv of a text that is not a number", text);
}

void checkSegm(std::string_view text) {
  const double got = parseSegm(text);

  for (bool hex : {false, true}) {
    if (isPlainNumber(text, hex)) {
      const double want = std::strtod(std::string(text).c_str(), nullptr);
      if (!sameBits(got, want)) fail("parseSegm differs from strtod", text);
      return;
    }
  }

  // Single underscores between decimal digits read as if they were absent.
  if (text.find('_') != std::string_view::npos) {
    std::string stripped;
    bool between = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '_') {
        stripped += text[i];
      } else if (i == 0 || i + 1 == text.size() || !isDigit(text[i - 1]) || !isDigit(text[i + 1])) {
        between = false;
      }
    }
    if (isPlainNumber(stripped, false)) {
      const double want = between ? std::strtod(stripped.c_str(), nullptr) : 0.0;
      if (!sameBits(got, want)) fail("underscores read wrongly", text);
      return;
    }
  }

  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  for (std::string_view word : {"inf", "+inf", "infinity", "+infinity"}) {
    if (lower == word && got != std::numeric_limits<double>::infinity()) fail("not +inf", text);
  }
  for (std::string_view word : {"-inf", "-infinity"}) {
    if (lower == word && got != -std::numeric_limits<double>::infinity()) fail("not -inf", text);
  }
  if (lower == "nan") {
    if (!std::isnan(got)) fail("nan not read", text);
  } else if (std::isnan(got)) {
    fail("NaN from a text other than nan", text);
  }

  // Surrounding spaces, or anything strtod cannot read whole, gives 0.
  char* end = nullptr;
  const std::string copy(text);
  std::strtod(copy.c_str(), &end);
  const bool readWhole = !copy.empty() && end == copy.c_str() + copy.size();
  const bool hasUnderscore = text.find('_') != std::string_view::npos;
  if (!readWhole && !hasUnderscore && got != 0) fail("unreadable text gave a number", text);
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ') && got != 0) {
    fail("surrounding space accepted", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLiv(text);
  checkSegm(text);
  return 0;
}
