#include "raster/canvas.hpp"

#include <limits>
#include <stdexcept>

namespace raster {

Canvas::Canvas(int width, int height) : width_(width), height_(height) {
  if (width < 1 || height < 1) throw std::invalid_argument("canvas sizes must be positive");
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (pixels > std::numeric_limits<std::size_t>::max() / 4)
    throw std::length_error("canvas too large");
  // Left uninitialised on purpose: rows are cleared span by span as they are drawn.
  pixels_ = std::make_unique_for_overwrite<std::uint8_t[]>(pixels * 4);
  spans_.resize(static_cast<std::size_t>(height));
}

Color Canvas::at(int x, int y) const noexcept {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) return kTransparent;
  const Span s = span(y);
  if (x < s.begin || x >= s.end) return kTransparent;
  Color c;
  std::memcpy(&c, rowBytes(y) + std::size_t(x) * 4, 4);
  return c;
}

void Canvas::widen(std::uint8_t* row, Span& s, int col) noexcept {
  if (s.empty()) {
    s = {col, col + 1};
  } else if (col < s.begin) {
    std::memset(row + std::size_t(col + 1) * 4, 0, std::size_t(s.begin - col - 1) * 4);
    s.begin = col;
  } else {
    std::memset(row + std::size_t(s.end) * 4, 0, std::size_t(col - s.end) * 4);
    s.end = col + 1;
  }
}

}  // namespace raster
