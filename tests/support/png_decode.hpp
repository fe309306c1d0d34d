#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A PNG as libpng reads it: an independent decoder to check our encoder with.
struct DecodedPng {
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int interlace = 0;
  std::vector<std::string> chunks;  // chunk types in stream order
  std::vector<std::uint8_t> rgba;   // width * height * 4, straight alpha

  const std::uint8_t* pixel(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// Decodes `bytes` with libpng, expanding colour type 2 to RGBA with alpha 255.
// On failure returns false and says why in `error`.
bool decodePng(std::string_view bytes, DecodedPng& out, std::string& error);

}  // namespace testing_support
