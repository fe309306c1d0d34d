// A canvas drawn from the input (single pixels, runs, rectangles, scattered
// dots, whole fills, black rows that repeat the row above; colours premultiplied or not, writes in
// and out of bounds), kept alongside a plain pixel array. Both encoders must give PNGs that libpng
// decodes to exactly those pixels, in the promised chunk layout; and for any canvas but a drawing
// in opaque black on transparent, the same bytes, since only such drawings have a path of their
// own.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "raster/canvas.hpp"
#include "raster/png.hpp"
#include "tests/support/png_decode.hpp"

namespace {

constexpr int kMaxSide = 300;
constexpr int kMaxOps = 48;
constexpr std::size_t kIdatSize = 32768;

[[noreturn]] void fail(const char* what, int w, int h) {
  std::fprintf(stderr, "png fuzz: %s (canvas %d x %d)\n", what, w, h);
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Canvas and plain array, written together.
struct Picture {
  raster::Canvas canvas;
  std::vector<raster::Color> pixels;

  Picture(int w, int h) : canvas(w, h), pixels(std::size_t(w) * h) {}
  void set(std::int64_t x, std::int64_t y, raster::Color c) {
    canvas.set(x, y, c);
    if (x >= 0 && y >= 0 && x < canvas.width() && y < canvas.height()) {
      pixels[std::size_t(y) * canvas.width() + std::size_t(x)] = c;
    }
  }
};

raster::Color colour(Input& in) {
  raster::Color c{in.byte(), in.byte(), in.byte(), in.byte()};
  const std::uint8_t mode = in.byte() % 4;
  if (mode == 0) {
    c.a = 255;  // opaque
  } else if (mode == 1) {
    // A true premultiplied colour: no channel above alpha.
    c.r = std::min(c.r, c.a);
    c.g = std::min(c.g, c.a);
    c.b = std::min(c.b, c.a);
  } else if (mode == 2) {
    c = raster::kTransparent;  // written, but shows nothing
  }
  return c;  // mode 3: any bytes at all
}

// A coordinate mostly on the canvas, sometimes just off it, rarely far off.
std::int64_t coordinate(Input& in, int side) {
  const std::uint16_t v = in.u16();
  if (v == 0xffff) return std::numeric_limits<std::int64_t>::max();
  if (v == 0xfffe) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(v % (side + 16)) - 8;
}

void draw(Picture& p, Input& in) {
  const int w = p.canvas.width();
  const int h = p.canvas.height();
  for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
    switch (in.byte() % 7) {
      case 0: {  // one pixel
        const std::int64_t x = coordinate(in, w);
        const std::int64_t y = coordinate(in, h);
        p.set(x, y, colour(in));
        break;
      }
      case 1: {  // a run along a row, left or right
        const std::int64_t x = coordinate(in, w), y = coordinate(in, h);
        const int n = in.byte(), step = in.byte() % 2 ? 1 : -1;
        const raster::Color c = colour(in);
        for (int i = 0; i < n && x < INT32_MAX && x > INT32_MIN; ++i) p.set(x + i * step, y, c);
        break;
      }
      case 2: {  // a run down a column
        const std::int64_t x = coordinate(in, w), y = coordinate(in, h);
        const int n = in.byte();
        const raster::Color c = colour(in);
        for (int i = 0; i < n && y < INT32_MAX; ++i) p.set(x, y + i, c);
        break;
      }
      case 3: {  // a rectangle
        const std::int64_t x = coordinate(in, w), y = coordinate(in, h);
        const int rw = in.byte() % (w + 1), rh = in.byte() % (h + 1);
        const raster::Color c = colour(in);
        if (x > INT32_MAX || x < INT32_MIN || y > INT32_MAX || y < INT32_MIN) break;
        for (int j = 0; j < rh; ++j) {
          for (int i = 0; i < rw; ++i) p.set(x + i, y + j, c);
        }
        break;
      }
      case 4: {  // scattered dots, each its own colour
        std::uint32_t seed = in.u16() | 1u;
        const int n = in.byte() * 4;
        for (int i = 0; i < n; ++i) {
          seed = seed * 1664525u + 1013904223u;
          const raster::Color c{std::uint8_t(seed >> 24), std::uint8_t(seed >> 16),
                                std::uint8_t(seed >> 8), std::uint8_t(seed % 3 ? 255 : seed)};
          p.set(std::int64_t(seed >> 8) % w, std::int64_t(seed >> 20) % h, c);
        }
        break;
      }
      case 6: {  // rows that repeat the one above, in opaque black: the Up filter's rows
        const std::int64_t x = coordinate(in, w), y = coordinate(in, h);
        const int rows = 1 + in.byte() % 32, step = 1 + in.byte() % 16;
        const std::uint32_t pattern = std::uint32_t(in.u16()) << 16 | in.u16();
        if (x > INT32_MAX || x < INT32_MIN || y > INT32_MAX || y < INT32_MIN) break;
        for (int j = 0; j < rows; ++j) {
          for (int i = 0; i < 32; ++i) {
            if (pattern >> i & 1) p.set(x + std::int64_t(i) * step, y + j, raster::kBlack);
          }
        }
        break;
      }
      default: {  // the whole canvas, bottom row first
        const raster::Color c = colour(in);
        for (int y = h; y-- > 0;) {
          for (int x = 0; x < w; ++x) p.set(x, y, c);
        }
        break;
      }
    }
  }
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint8_t straight(std::uint8_t c, std::uint8_t a) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::lround(255.0 * std::min(c, a) / a));
}

void checkPng(const Picture& p, std::string_view png, bool opaque) {
  const int w = p.canvas.width(), h = p.canvas.height();
  testing_support::DecodedPng decoded;
  std::string error;
  if (!testing_support::decodePng(png, decoded, error)) {
    std::fprintf(stderr, "libpng: %s\n", error.c_str());
    fail("libpng cannot read the PNG", w, h);
  }
  if (decoded.width != w || decoded.height != h) fail("wrong size", w, h);
  if (decoded.bitDepth != 8 || decoded.interlace != 0) fail("wrong depth or interlace", w, h);
  if (decoded.colorType != (opaque ? 2 : 6)) fail("wrong colour type", w, h);

  // Signature, IHDR, full IDATs but the last, IEND.
  const auto& chunks = decoded.chunks;
  if (chunks.size() < 3 || chunks.front() != "IHDR" || chunks.back() != "IEND") {
    fail("wrong chunk order", w, h);
  }
  std::size_t at = 8 + 12 + 13;
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    if (chunks[i] != "IDAT") fail("a chunk other than IDAT in the middle", w, h);
    const std::uint32_t length = be32(png, at);
    const bool last = i + 2 == chunks.size();
    if (last ? (length == 0 || length > kIdatSize) : length != kIdatSize) {
      fail("IDAT chunk of the wrong size", w, h);
    }
    at += 12 + length;
  }
  if (be32(png, at) != 0) fail("IEND with data", w, h);

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const raster::Color c = p.pixels[std::size_t(y) * w + std::size_t(x)];
      const std::uint8_t* got = decoded.pixel(x, y);
      const std::uint8_t want[4] = {straight(c.r, c.a), straight(c.g, c.a), straight(c.b, c.a),
                                    c.a};
      if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != want[3]) {
        std::fprintf(stderr, "pixel (%d, %d): got %d %d %d %d, want %d %d %d %d\n", x, y, got[0],
                     got[1], got[2], got[3], want[0], want[1], want[2], want[3]);
        fail("decoded pixel differs from the canvas", w, h);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const int w = 1 + in.u16() % kMaxSide;
  const int h = 1 + in.u16() % kMaxSide;
  Picture p(w, h);
  draw(p, in);

  bool opaque = true, drawing = true;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const raster::Color want = p.pixels[std::size_t(y) * w + std::size_t(x)];
      if (p.canvas.at(x, y) != want) fail("canvas pixel differs from the writes", w, h);
      opaque = opaque && want.a == 255;
      drawing = drawing && (want.a == 0 || want == raster::kBlack);
    }
  }
  drawing = drawing && !opaque;

  std::string fast;
  raster::encodePng(p.canvas, fast);
  checkPng(p, fast, opaque);

  // Appending to a string that already holds something changes nothing else.
  std::string appended = "prefix";
  raster::encodePng(p.canvas, appended);
  if (appended != "prefix" + fast) fail("encoding depends on what the output held", w, h);

  std::string reference;
  raster::encodePngWithZlib(p.canvas, reference);
  if (!drawing) {
    if (fast != reference) fail("a canvas other than a drawing took a path of its own", w, h);
  } else {
    checkPng(p, reference, opaque);
  }
  return 0;
}
