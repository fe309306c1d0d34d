// Draws one snowflake on a fresh 800 x 500 canvas, inside a function that
// callgrind can switch collection on and off around:
//   valgrind --tool=callgrind --collect-atstart=no
//     "--toggle-collect=drawOnce(*" draw_count 11 1
// bench/callgrind_draw.sh runs it for the stroke-heavy and the straight flake.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "drawing/snowflake.hpp"
#include "raster/canvas.hpp"

// Not inlined, so that callgrind can switch collection on and off around it.
[[gnu::noinline]] std::size_t drawOnce(double lung, std::int64_t livello) {
  raster::Canvas canvas(drawing::kSnowflakeWidth, drawing::kSnowflakeHeight);
  drawing::drawSnowflake(canvas, lung, livello);
  std::size_t rows = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    bool drawn = false;
    canvas.forEachWrittenRun(y, [&](int, int) { drawn = true; });
    rows += drawn;
  }
  return rows;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: draw_count LIVELLO SEGM\n");
    return 2;
  }
  const std::int64_t livello = std::atoll(argv[1]);
  const double lung = std::atof(argv[2]);
  std::printf("rows drawn: %zu\n", drawOnce(lung, livello));
  return 0;
}
