/*
 * Sets up the written and touched bit tables, reads single pixels back, and builds the RGBA bytes
 * late from those bits and the one colour. The pixel memory starts uninitialised, so a pixel's
 * written bit decides whether its bytes mean anything.
 */
#include "raster/canvas.hpp"

#include <limits>
#include <stdexcept>

namespace raster {

Canvas::Canvas(int width, int height) : width_(width), height_(height) {
  if (width < 1 || height < 1) throw std::invalid_argument("canvas sizes must be positive");
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Dividing keeps the byte count, four per pixel, from wrapping in later size and offset
  // arithmetic.
  if (pixels > std::numeric_limits<std::size_t>::max() / 4)
    throw std::length_error("canvas too large");
  // Rounded up so that each row starts on its own word: width 65 takes 2 words, the second using
  // one bit.
  words_ = (static_cast<std::size_t>(width) + 63) / 64;
  const std::size_t words = words_ * static_cast<std::size_t>(height);
  // Pixels are laid out only when needed.
  written_ = std::make_unique<std::uint64_t[]>(words);
  touched_ = std::make_unique<std::uint64_t[]>((words + 63) / 64);
}

Color Canvas::at(int x, int y) const noexcept {
  if (x < 0 || x >= width_ || y < 0 || y >= height_) return kTransparent;
  const std::size_t word = std::size_t(y) * words_ + std::size_t(x) / 64;
  if (!(written_[word] >> (x % 64) & 1)) return kTransparent;
  if (!pixels_) return colour_;
  Color c;
  std::memcpy(&c, pixels_.get() + std::size_t(y) * stride() + std::size_t(x) * 4, 4);
  return c;
}

void Canvas::layOutPixels() const {
  const std::size_t bytes = static_cast<std::size_t>(width_) * std::size_t(height_) * 4;
  // Unwritten pixels are never read, so only the written ones are filled in.
  auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = pixels.get() + std::size_t(y) * stride();
    forEachWrittenRun(y, [&](int begin, int end) {
      for (int x = begin; x < end; ++x) std::memcpy(row + std::size_t(x) * 4, &colour_, 4);
    });
  }
  // Stored only once filled: if the allocation throws, the canvas stays in its one-colour state.
  pixels_ = std::move(pixels);
}

}  // namespace raster
