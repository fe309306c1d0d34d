#include "web/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace {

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

}  // namespace
