#pragma once

#include <cstdint>
#include <string_view>

namespace drawing {

// The two request parameters of the snowflake picture. Neither reports an
// error: text that does not parse reads as 0.

// A signed 64-bit decimal: an optional '+' or '-' and digits, nothing else.
// Values past the 64-bit range give the extreme of their sign.
std::int64_t parseLiv(std::string_view text);

// A double, correctly rounded: decimal with optional sign, fraction and
// exponent, or hexadecimal ("0x", hex digits, optional point, required
// binary exponent "p"); single underscores may separate digits. Also "inf",
// "infinity" (optionally signed) and "nan" (unsigned), in any letter case.
// Too large gives infinity of its sign, too small zero or a subnormal.
double parseSegm(std::string_view text);

}  // namespace drawing
