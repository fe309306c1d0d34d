// Encodes the same canvases with our encoder, with libpng at its default
// settings and with our zlib reference path. Each run also reports the PNG's
// size in bytes. Run e.g. with --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "drawing/snowflake.hpp"
#include "drawing/triangle.hpp"
#include "raster/canvas.hpp"
#include "raster/png.hpp"

namespace {

using drawing::snowflakeCanvas;
using drawing::triangleCanvas;

// Every pixel a random premultiplied colour.
void fillRandom(raster::Canvas& canvas) {
  // The seed is fixed, so each run encodes the same noise and the reported byte counts can be
  // compared between runs.
  std::mt19937 rng(1);
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      // Alpha is drawn first because the colours are scaled by it: a random 255 at alpha 128 gives
      // 255 * 128 / 255 = 128, so no channel exceeds its alpha, as premultiplied pixels require.
      const unsigned a = rng() & 0xff;
      auto channel = [&] { return std::uint8_t((rng() & 0xff) * a / 255); };
      canvas.set(x, y, {channel(), channel(), channel(), std::uint8_t(a)});
    }
  }
}

enum Picture { kSnowflake, kTriangle, kBlank, kDense };

raster::Canvas makeCanvas(Picture p) {
  if (p == kSnowflake) return snowflakeCanvas(3, 4);
  if (p == kTriangle) return triangleCanvas();
  // kBlank leaves this canvas with no pixel set; kDense sets every one.
  raster::Canvas canvas(drawing::kSnowflakeWidth, drawing::kSnowflakeHeight);
  if (p == kDense) fillRandom(canvas);
  return canvas;
}

// libpng's write callback: the io pointer is the string given to png_set_write_fn. It appends, so
// callers clear the string between pictures.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// Passed instead of null, for which libpng would fall back to its own flush, and that treats the
// io pointer as a FILE.
void flushNothing(png_structp) {}

// The usual way: straight-alpha rows from the canvas, then libpng with its
// default filter heuristics and zlib level.
void encodeWithLibpng(const raster::Canvas& canvas, std::vector<std::uint8_t>& rows,
                      std::string& out) {
  const int w = canvas.width(), h = canvas.height();
  // Refilled with zeros on every call, since the buffer is reused and only written runs are copied
  // below; pixels outside them must come out as transparent black.
  rows.assign(std::size_t(w) * h * 4, 0);
  bool opaque = true;
  for (int y = 0; y < h; ++y) {
    int written = 0;
    canvas.forEachWrittenRun(y, [&](int begin, int end) {
      written += end - begin;
      for (int x = begin; x < end; ++x) {
        const std::uint8_t* p = canvas.rowBytes(y) + std::size_t(x) * 4;
        std::uint8_t* q = &rows[(std::size_t(y) * w + x) * 4];
        const unsigned a = p[3];
        opaque = opaque && a == 255;
        for (int c = 0; c < 3; ++c) {
          // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 gives (16320 + 64)
          // / 128 = 128. Alpha 0 is kept away from the division, and min stops a channel above its
          // alpha from wrapping in eight bits.
          q[c] = a == 0 ? 0 : std::uint8_t(std::min(255u, (p[c] * 255u + a / 2) / a));
        }
        q[3] = std::uint8_t(a);
      }
    });
    // A pixel in no run is transparent, so a row whose runs add up to less than the width rules
    // out RGB even if each written pixel has alpha 255.
    opaque = opaque && written == w;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendBytes, flushNothing);
  png_set_IHDR(png, info, w, h, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows keep four bytes a pixel even for an RGB image; this has libpng drop the fourth.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < h; ++y) png_write_row(png, &rows[std::size_t(y) * w * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

using Encode = void (*)(const raster::Canvas&, std::string&);

void encodeWithLibpngRows(const raster::Canvas& canvas, std::string& out) {
  static thread_local std::vector<std::uint8_t> rows;  // kept between runs, as a server would
  encodeWithLibpng(canvas, rows, out);
}

void encodeCanvas(benchmark::State& state, Picture picture, Encode encode) {
  // Built once, outside the timed loop, so that only encoding is measured. Clearing the string
  // keeps its capacity, so later iterations seldom pay for growing it.
  const raster::Canvas canvas = makeCanvas(picture);
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode(canvas, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = double(out.size());
}

// A whole snowflake answer: fresh canvas, drawing, encoding.
void snowflakeRequest(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    const raster::Canvas canvas = snowflakeCanvas(3, 4);
    out.clear();
    raster::encodePng(canvas, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = double(out.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, Picture> pictures[] = {
      {"snowflake", kSnowflake}, {"triangle", kTriangle}, {"blank", kBlank}, {"dense", kDense}};
  const std::pair<const char*, Encode> encoders[] = {{"ours", raster::encodePng},
                                                     {"libpng", encodeWithLibpngRows},
                                                     {"zlib", raster::encodePngWithZlib}};
  // Registers each picture with each encoder, under names such as "triangle/zlib" that a benchmark
  // filter can select; the picture and encoder are handed on to encodeCanvas after the state.
  for (const auto& [pictureName, picture] : pictures) {
    for (const auto& [encoderName, encode] : encoders) {
      const std::string name = std::string(pictureName) + "/" + encoderName;
      benchmark::RegisterBenchmark(name.c_str(), encodeCanvas, picture, encode)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("snowflake_request/ours", snowflakeRequest)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
