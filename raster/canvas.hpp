#pragma once

#include <cstdint>
#include <vector>

namespace raster {

// An 8-bit RGBA colour with premultiplied alpha, stored as the canvas stores it.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kTransparent{0, 0, 0, 0};
inline constexpr Color kBlack{0, 0, 0, 255};

// A W x H RGBA raster, origin at the top-left corner, x to the right and y
// downwards. A fresh canvas is fully transparent black. Writes outside the
// bounds are ignored; writes inside overwrite all four channels, no blending.
class Canvas {
 public:
  Canvas(int width, int height);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

  void set(std::int64_t x, std::int64_t y, Color c) noexcept;
  Color at(int x, int y) const noexcept;

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;  // row-major RGBA
};

}  // namespace raster
