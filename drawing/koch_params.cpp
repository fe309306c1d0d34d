#include "drawing/koch_params.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace drawing {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is `word` (given in lower case) in any letter case.
bool isWord(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [](char t, char w) {
           return (t >= 'A' && t <= 'Z' ? char(t - 'A' + 'a') : t) == w;
         });
}

bool isHexDigit(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return isDigit(c) || (lower >= 'a' && lower <= 'f');
}

// An underscore must stand between two digits, where a leading "0x" counts
// as a digit and, in hexadecimal numbers, so do the letters a to f.
bool underscoresOk(std::string_view number, bool hex) {
  enum class Saw { Start, Digit, Underscore, Other } saw = Saw::Start;
  std::size_t i = 0;
  if (hex) {
    i = 2;
    saw = Saw::Digit;
  }
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (hex ? isHexDigit(c) : isDigit(c)) {
      saw = Saw::Digit;
    } else if (c == '_') {
      if (saw != Saw::Digit) return false;
      saw = Saw::Underscore;
    } else {
      if (saw == Saw::Underscore) return false;
      saw = Saw::Other;
    }
  }
  return saw != Saw::Underscore;
}

constexpr std::int64_t kExponentCap = 1'000'000'000;

// Reads an exponent's digits, skipping underscores, capped far beyond any
// exponent a double can reach so that it cannot overflow.
std::int64_t cappedExponent(std::string_view digits, bool negative) {
  std::int64_t e = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    if (e < kExponentCap) e = e * 10 + (c - '0');
  }
  return negative ? -e : e;
}

// Unsigned numeric text, checked for syntax and rewritten without
// underscores and without the "0x" prefix for std::from_chars.
struct Cleaned {
  std::string digits;  // mantissa and exponent, as from_chars reads them
  bool hex = false;
  // The power of the base (10, or 2 for hex) near the value's magnitude,
  // for telling overflow from underflow when from_chars reports a range error.
  std::int64_t magnitude = 0;
};

bool cleanNumber(std::string_view s, Cleaned& out) {
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  if (!underscoresOk(s, hex)) return false;
  out.hex = hex;
  out.digits.clear();
  out.digits.reserve(s.size());

  std::size_t i = hex ? 2 : 0;
  bool sawPoint = false;
  bool sawDigit = false;
  bool sawNonZero = false;
  std::int64_t magnitude = 0;  // in digits of the base, for now
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (hex ? isHexDigit(c) : isDigit(c)) {
      sawDigit = true;
      if (c != '0') sawNonZero = true;
      // Integer digits after the first non-zero one raise the magnitude;
      // fraction zeros before it lower it.
      if (!sawPoint && sawNonZero && magnitude < kExponentCap) ++magnitude;
      if (sawPoint && !sawNonZero && magnitude > -kExponentCap) --magnitude;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      break;
    }
    out.digits.push_back(c);
  }
  if (!sawDigit) return false;
  if (hex) magnitude *= 4;

  const char exponentMark = hex ? 'p' : 'e';
  if (i < s.size() && (s[i] | 0x20) == exponentMark) {
    out.digits.push_back(exponentMark);
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negative = s[i] == '-';
      out.digits.push_back(s[i]);
      ++i;
    }
    const std::size_t start = i;
    bool exponentDigit = false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') continue;
      exponentDigit = true;
      out.digits.push_back(s[i]);
    }
    if (!exponentDigit) return false;
    magnitude += cappedExponent(s.substr(start, i - start), negative);
  } else if (hex) {
    return false;  // a hexadecimal number needs its binary exponent
  }
  out.magnitude = magnitude;
  return i == s.size();
}

}  // namespace

std::int64_t parseLiv(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (text.empty()) return 0;
  const bool negative = text[0] == '-';
  const std::string_view digits = (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  if (digits.empty()) return 0;

  if (text.size() < 19) {
    // At most 18 digits: always in range.
    std::int64_t n = 0;
    for (const char c : digits) {
      if (!isDigit(c)) return 0;
      n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
  }

  // Longer texts are read digit by digit into an unsigned accumulator; once
  // it overflows the answer is the extreme, whatever characters follow.
  const std::int64_t extreme = negative ? kMin : kMax;
  constexpr std::uint64_t kCutoff = std::numeric_limits<std::uint64_t>::max() / 10 + 1;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (!isDigit(c)) return 0;
    if (n >= kCutoff) return extreme;
    const std::uint64_t next = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (next < n * 10) return extreme;
    n = next;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative) return n >= kLimit ? kMax : static_cast<std::int64_t>(n);
  if (n > kLimit) return kMin;
  return n == kLimit ? kMin : -static_cast<std::int64_t>(n);
}

double parseSegm(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (text.empty()) return 0;
  const bool signedText = text[0] == '+' || text[0] == '-';
  const bool negative = text[0] == '-';
  const std::string_view body = signedText ? text.substr(1) : text;

  if (isWord(body, "inf") || isWord(body, "infinity")) {
    return negative ? -kInf : kInf;
  }
  if (!signedText && isWord(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }

  Cleaned cleaned;
  if (!cleanNumber(body, cleaned)) return 0;
  const char* first = cleaned.digits.data();
  const char* last = first + cleaned.digits.size();
  double value = 0;
  const auto [end, ec] = std::from_chars(
      first, last, value, cleaned.hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = cleaned.magnitude > 0 ? kInf : 0.0;
  } else if (ec != std::errc{} || end != last) {
    return 0;
  }
  return negative ? -value : value;
}

}  // namespace drawing
