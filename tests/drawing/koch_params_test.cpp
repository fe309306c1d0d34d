/*
 * Pins down what parseLiv and parseSegm return for well-formed, malformed and extreme text. Both
 * give back a bare number, so a refusal shows up as 0, the same result as a real zero. Values out
 * of range saturate instead, at the 64-bit limits for levels and at infinity for segments. Tables
 * hold the short texts; a last test builds the ones too long to write out.
 */
#include "drawing/koch_params.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using drawing::parseLiv;
using drawing::parseSegm;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct LivCase {
  // A view with its own length, so a text can hold a null byte: the last level row is 19 digits
  // and a null, and yields 0.
  std::string_view text;
  std::int64_t want;
};

TEST(ParseLivTest, Table) {
  // Saturation can be settled before the text ends. "99999999999999999999x" passes the unsigned
  // 64-bit range and gives kMax despite its "x", while "9223372036854775808x" passes only the
  // signed range, so the "x" still counts and the result is 0.
  const LivCase cases[] = {
      {"", 0},
      {"0", 0},
      {"3", 3},
      {"+7", 7},
      {"-2", -2},
      {"007", 7},
      {"-", 0},
      {"+", 0},
      {"abc", 0},
      {"3x", 0},
      {" 3", 0},
      {"3 ", 0},
      {"1_0", 0},
      {"0x10", 0},
      {"+-1", 0},
      {"1.5", 0},
      // 18 characters: the short path, always in range.
      {"999999999999999999", 999999999999999999},
      {"-99999999999999999", -99999999999999999},
      // 19 characters and more: read digit by digit.
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"+0000000000000000042", 42},
      {"-0000000000000000042", -42},
      {"18446744073709551615", kMax},
      {"18446744073709551616", kMax},
      {"18446744073709551620", kMax},
      {"-18446744073709551620x", kMin},
      {"-18446744073709551616", kMin},
      {"99999999999999999999x", kMax},
      {"-99999999999999999999x", kMin},
      {"9223372036854775808x", 0},
      {"922337203685477580x8", 0},
      {"+                  ", 0},
      {std::string_view("1234567890123456789\0", 20), 0},
  };
  for (const auto& c : cases) {
    // A failed EXPECT does not end the loop, so the remaining rows are still checked; the message
    // names the text.
    EXPECT_EQ(parseLiv(c.text), c.want) << "text \"" << c.text << '"';
  }
}

struct SegmCase {
  std::string_view text;
  double want;
};

// Compares bit patterns, so that -0 and 0 differ and NaN equals NaN.
std::uint64_t bits(double v) {
  // NaN has many bit patterns; folding them into one keeps its sign and payload out of the
  // comparison.
  if (std::isnan(v)) return 0x7FF8000000000000;
  return std::bit_cast<std::uint64_t>(v);
}

TEST(ParseSegmTest, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The smallest positive double, 2^-1074. "0x1p-1075" is exactly half of it, a tie that goes to
  // the even neighbour, 0; "4.9e-324" lies nearer to kTiny than to 0.
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  // From 2^53 on, doubles are 2 apart, so 9007199254740993 is the tie between ...992 and ...994.
  // "0x1.00000000000008p0" is the same kind of tie in hexadecimal, 1 + 2^-53, and goes down to 1.
  // An underscore may also directly follow the "0x" prefix.
  const SegmCase cases[] = {
      // Decimal forms.
      {"", 0},
      {"10", 10},
      {"+10", 10},
      {"-2.5", -2.5},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e2", 100},
      {"1E+2", 100},
      {"25e-1", 2.5},
      {"-0", -0.0},
      {"0.1", 0.1},
      // Correct rounding: halfway between two doubles goes to the even one;
      // anything above it, however far down, goes up.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993.000000000000000000000000000001", 9007199254740994.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      // Overflow and underflow.
      {"1.7976931348623159e308", kInf},
      {"-1e309", -kInf},
      {"1e99999999999999999999", kInf},
      {"4.9e-324", kTiny},
      {"1e-320", 1e-320},
      {"2e-324", 0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000001e-99999999999999999999", 0},
      {"0e99999999999999999999", 0},
      // Underscores, only between digits.
      {"1_0", 10},
      {"1_000.5", 1000.5},
      {"1.2_5", 1.25},
      {"1e1_0", 1e10},
      {"-1_0", -10},
      {"1__0", 0},
      {"_1", 0},
      {"1_", 0},
      {"1_.5", 0},
      {"1._5", 0},
      {"1_e5", 0},
      {"1e_5", 0},
      {"1e+_5", 0},
      {"-_1", 0},
      // Hexadecimal, with its required binary exponent.
      {"0x1p0", 1},
      {"0X1P4", 16},
      {"0x1.8p1", 3},
      {"0x.8p1", 1},
      {"-0x1p-2", -0.25},
      {"0xAbp0", 171},
      {"0x_1p0", 1},
      {"0x1_ep0", 30},
      {"0x1p1_0", 1024},
      {"0x1p-1074", kTiny},
      {"0x1p-1075", 0},
      {"0x1.00000000000008p0", 1},
      {"0x1.000000000000081p0", 1.0000000000000002},
      {"0x1p1024", kInf},
      {"-0x1p99999999999999999999", -kInf},
      {"0x1", 0},
      {"0x", 0},
      {"0xp0", 0},
      {"0x1p", 0},
      {"0x__1p0", 0},
      {"0x1e5", 0},
      // Special words.
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INF", -kInf},
      {"infinity", kInf},
      {"-InFiNiTy", -kInf},
      {"nan", kNaN},
      {"NaN", kNaN},
      {"infin", 0},
      {"+nan", 0},
      {"-nan", 0},
      {"nana", 0},
      // Anything else.
      {".", 0},
      {"e5", 0},
      {"1e", 0},
      {"1e+", 0},
      {"1.2.3", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1,5", 0},
      {"++1", 0},
      {"abc", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(parseSegm(c.text)), bits(c.want)) << "text \"" << c.text << '"';
  }
}

TEST(ParseSegmTest, LongTextsRoundCorrectly) {
  // A thousand zeros between the halfway digits and a final 1 still decide
  // the rounding; a long run of leading zeros changes nothing.
  const std::string above = "9007199254740993." + std::string(1000, '0') + "1";
  EXPECT_EQ(parseSegm(above), 9007199254740994.0);
  const std::string leading = std::string(1000, '0') + "2.5";
  EXPECT_EQ(parseSegm(leading), 2.5);
  const std::string huge(400, '9');
  // 400 nines come to nearly 1e400, past the largest double, about 1.8e308.
  EXPECT_EQ(parseSegm(huge), std::numeric_limits<double>::infinity());
  const std::string small = "0." + std::string(400, '0') + "1";
  // The 1 stands in the 401st decimal place, far below the smallest double. Comparing bits also
  // demands a positive zero.
  EXPECT_EQ(bits(parseSegm(small)), bits(0.0));
}

}  // namespace
