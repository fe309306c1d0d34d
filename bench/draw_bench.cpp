// The two largest snowflakes the server draws: the stroke-heavy one (level
// 11, strokes of one step: 12.6 M strokes) and the straight one (level 0,
// three strokes of 5,592,405 steps: 16.8 M steps); and a small one served
// often (level 4, strokes of three steps: 768 strokes). Each on a fresh
// canvas, drawn alone and drawn then encoded. Run e.g. with --benchmark_repetitions=5.
//
// Also the floor under the small one's drawing: its 2,304 unit steps with
// no canvas at all, each adding the sine and the cosine to the position in
// order. That is two chains of 2,304 dependent additions, which no way of
// drawing this picture can shorten.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "drawing/snowflake.hpp"
#include "penwalker/penwalker.hpp"
#include "raster/canvas.hpp"
#include "raster/png.hpp"

namespace {

using drawing::drawSnowflake;
using drawing::kSnowflakeHeight;
using drawing::kSnowflakeWidth;

struct Flake {
  double lung;
  std::int64_t livello;
};
constexpr Flake kStrokeHeavy{1, 11};
constexpr Flake kStraight{5592405, 0};
constexpr Flake kSmall{3, 4};

void drawOnly(benchmark::State& state, Flake f) {
  for (auto _ : state) {
    raster::Canvas canvas(kSnowflakeWidth, kSnowflakeHeight);
    drawSnowflake(canvas, f.lung, f.livello);
    benchmark::DoNotOptimize(canvas);
  }
}

void drawAndEncode(benchmark::State& state, Flake f) {
  std::string out;
  for (auto _ : state) {
    raster::Canvas canvas(kSnowflakeWidth, kSnowflakeHeight);
    drawSnowflake(canvas, f.lung, f.livello);
    out.clear();
    raster::encodePng(canvas, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = double(out.size());
}

void stepsOnly(benchmark::State& state, Flake f) {
  // 3 curves of 4^livello strokes of lung whole steps each, as one stroke.
  const auto steps = 3 * (std::int64_t{1} << (2 * f.livello)) * static_cast<std::int64_t>(f.lung);
  const penwalker::detail::Turn turn{0, 0.5, 0.8660254037844386};  // a sixth of a turn
  for (auto _ : state) {
    double x = 250, y = 420;  // unknown to the compiler, so that it cannot fold the steps
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    const penwalker::Position end =
        penwalker::detail::steps(x, y, turn, steps, [](std::int64_t, std::int64_t) {});
    benchmark::DoNotOptimize(end);
  }
  state.counters["steps"] = double(steps);
}

BENCHMARK_CAPTURE(drawOnly, strokeHeavy, kStrokeHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(drawOnly, straight, kStraight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(drawOnly, small, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(stepsOnly, small, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(drawAndEncode, strokeHeavy, kStrokeHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(drawAndEncode, straight, kStraight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(drawAndEncode, small, kSmall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
