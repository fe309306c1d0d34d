// Encodes one of the benchmark's pictures a given number of times, after one
// encoding that pays for what is made once (tables, the output's capacity),
// so that callgrind can count the instructions of the others alone:
//   valgrind --tool=callgrind --collect-atstart=no
//     "--toggle-collect=encodeRepeatedly(*" encode_count snowflake 20
// bench/callgrind_encode.sh runs it for each picture and divides.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drawing/snowflake.hpp"
#include "drawing/triangle.hpp"
#include "raster/canvas.hpp"
#include "raster/png.hpp"

// Not inlined, so that callgrind can switch collection on and off around it.
[[gnu::noinline]] void encodeRepeatedly(const raster::Canvas& canvas, std::string& out, int times) {
  for (int i = 0; i < times; ++i) {
    out.clear();
    raster::encodePng(canvas, out);
  }
}

int main(int argc, char** argv) {
  const char* picture = argc > 1 ? argv[1] : "";
  const int times = argc > 2 ? std::atoi(argv[2]) : 0;
  if (times < 1) {
    std::fprintf(stderr, "usage: encode_count snowflake|triangle|blank TIMES\n");
    return 2;
  }
  const bool triangle = std::strcmp(picture, "triangle") == 0;
  raster::Canvas canvas(triangle ? drawing::kTriangleWidth : drawing::kSnowflakeWidth,
                        triangle ? drawing::kTriangleHeight : drawing::kSnowflakeHeight);
  if (std::strcmp(picture, "snowflake") == 0) {
    drawing::drawSnowflake(canvas, 3, 4);
  } else if (triangle) {
    drawing::drawTriangle(canvas);
  } else if (std::strcmp(picture, "blank") != 0) {
    std::fprintf(stderr, "unknown picture %s\n", picture);
    return 2;
  }
  std::string out;
  encodeRepeatedly(canvas, out, 1);
  encodeRepeatedly(canvas, out, times);
  std::printf("%s: %zu bytes\n", picture, out.size());
  return 0;
}
