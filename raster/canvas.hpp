#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace raster {

// An 8-bit RGBA colour with premultiplied alpha, stored as the canvas stores it.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};
static_assert(sizeof(Color) == 4);

inline constexpr Color kTransparent{0, 0, 0, 0};
inline constexpr Color kBlack{0, 0, 0, 255};

// A W x H RGBA raster, origin at the top-left corner, x to the right and y
// downwards. A fresh canvas is fully transparent black. Writes outside the
// bounds are ignored; writes inside overwrite all four channels, no blending.
//
// Each row remembers the span of columns ever written. Memory outside the
// spans is never touched: a fresh canvas costs no clearing, and the encoder
// knows without looking that everything outside a span is transparent.
class Canvas {
 public:
  // Columns [begin, end) of a row that may hold something other than
  // transparent; empty (begin == end) for a row never written.
  struct Span {
    int begin = 0;
    int end = 0;
    bool empty() const noexcept { return begin >= end; }
  };

  // Throws std::invalid_argument unless both sizes are at least 1.
  Canvas(int width, int height);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

  void set(std::int64_t x, std::int64_t y, Color c) noexcept {
    // One unsigned comparison per axis also rejects negative coordinates.
    if (static_cast<std::uint64_t>(x) >= static_cast<std::uint64_t>(width_) ||
        static_cast<std::uint64_t>(y) >= static_cast<std::uint64_t>(height_)) {
      return;
    }
    const int col = static_cast<int>(x);
    std::uint8_t* row = pixels_.get() + static_cast<std::size_t>(y) * stride();
    Span& s = spans_[static_cast<std::size_t>(y)];
    if (col < s.begin || col >= s.end) widen(row, s, col);
    std::memcpy(row + std::size_t(col) * 4, &c, 4);
  }

  // The pixel at (x, y); transparent outside the bounds.
  Color at(int x, int y) const noexcept;

  Span span(int y) const noexcept { return spans_[static_cast<std::size_t>(y)]; }
  // The row's RGBA bytes; only the bytes of its span are meaningful.
  const std::uint8_t* rowBytes(int y) const noexcept {
    return pixels_.get() + static_cast<std::size_t>(y) * stride();
  }

 private:
  std::size_t stride() const noexcept { return static_cast<std::size_t>(width_) * 4; }
  // Grows the span to take in `col`, clearing the columns between.
  static void widen(std::uint8_t* row, Span& s, int col) noexcept;

  int width_;
  int height_;
  std::unique_ptr<std::uint8_t[]> pixels_;  // row-major RGBA, cleared lazily
  std::vector<Span> spans_;
};

}  // namespace raster
