#include "raster/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "drawing/snowflake.hpp"
#include "drawing/triangle.hpp"
#include "raster/canvas.hpp"
#include "tests/support/png_decode.hpp"

namespace {

using drawing::drawSnowflake;
using drawing::snowflakeCanvas;
using drawing::triangleCanvas;

using raster::Canvas;
using raster::Color;

struct Encoder {
  const char* name;
  void (*encode)(const Canvas&, std::string&);
};
const Encoder kEncoders[] = {{"fast", raster::encodePng}, {"zlib", raster::encodePngWithZlib}};
void PrintTo(const Encoder& e, std::ostream* os) { *os << e.name; }

std::uint32_t be32(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool allOpaque(const Canvas& canvas) {
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      if (canvas.at(x, y).a != 255) return false;
    }
  }
  return true;
}

// Straight-alpha samples that a premultiplied pixel must come out as: the
// nearest value, computed in floating point; a channel above its alpha has no
// straight form and saturates.
std::uint8_t straight(std::uint8_t c, std::uint8_t a) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::lround(255.0 * std::min(c, a) / a));
}

// Inflates the IDAT data with zlib on its own, which checks the Adler-32 and
// that the stream ends exactly where the data does.
testing::AssertionResult inflatesCleanly(const std::string& png, std::size_t expectedSize,
                                         std::vector<unsigned char>* inflated = nullptr) {
  std::string data;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    if (png.compare(at + 4, 4, "IDAT") == 0) data.append(png, at + 8, length);
    at += 12 + std::size_t(length);
  }
  std::vector<unsigned char> raw(expectedSize + 1);
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<unsigned char*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = raw.data();
  z.avail_out = uInt(raw.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = raw.size() - z.avail_out;
  const std::size_t left = z.avail_in;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return testing::AssertionFailure() << "inflate says " << status;
  if (left != 0) return testing::AssertionFailure() << left << " bytes after the zlib stream";
  if (produced != expectedSize) {
    return testing::AssertionFailure()
           << "inflates to " << produced << " bytes, not " << expectedSize;
  }
  if (inflated) *inflated = std::vector<unsigned char>(raw.begin(), raw.begin() + produced);
  return testing::AssertionSuccess();
}

// Decodes with libpng and checks the layout, the header and every pixel.
testing::AssertionResult decodesToCanvas(const std::string& png, const Canvas& canvas) {
  testing_support::DecodedPng d;
  std::string error;
  if (!testing_support::decodePng(png, d, error)) {
    return testing::AssertionFailure() << "libpng: " << error;
  }
  if (d.width != canvas.width() || d.height != canvas.height()) {
    return testing::AssertionFailure() << "size " << d.width << "x" << d.height;
  }
  if (d.chunks.size() < 3 || d.chunks.front() != "IHDR" || d.chunks.back() != "IEND" ||
      !std::all_of(d.chunks.begin() + 1, d.chunks.end() - 1,
                   [](const std::string& c) { return c == "IDAT"; })) {
    std::string list;
    for (const auto& c : d.chunks) list += c + " ";
    return testing::AssertionFailure() << "chunks: " << list;
  }
  const bool opaque = allOpaque(canvas);
  if (d.colorType != (opaque ? 2 : 6) || d.bitDepth != 8 || d.interlace != 0) {
    return testing::AssertionFailure() << "colour type " << d.colorType << ", depth " << d.bitDepth
                                       << ", interlace " << d.interlace;
  }
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const Color c = canvas.at(x, y);
      const std::uint8_t* p = d.pixel(x, y);
      const std::uint8_t want[4] = {straight(c.r, c.a), straight(c.g, c.a), straight(c.b, c.a),
                                    c.a};
      if (!std::equal(want, want + 4, p)) {
        return testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << int(p[0]) << "," << int(p[1]) << ","
               << int(p[2]) << "," << int(p[3]) << ", canvas has " << int(c.r) << "," << int(c.g)
               << "," << int(c.b) << "," << int(c.a);
      }
    }
  }
  const std::size_t rowSize = 1 + std::size_t(canvas.width()) * (opaque ? 3 : 4);
  return inflatesCleanly(png, rowSize * std::size_t(canvas.height()));
}

std::string encodeWith(const Encoder& e, const Canvas& canvas) {
  std::string png;
  e.encode(canvas, png);
  return png;
}

class EachEncoder : public testing::TestWithParam<Encoder> {};

INSTANTIATE_TEST_SUITE_P(Png, EachEncoder, testing::ValuesIn(kEncoders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachEncoder, BlankCanvases) {
  for (auto [w, h] : {std::pair{1, 1}, {1, 700}, {700, 1}, {800, 500}, {3, 20000}}) {
    Canvas canvas(w, h);
    EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas)) << w << "x" << h;
  }
}

TEST_P(EachEncoder, OnePixel) {
  for (auto [x, y] : {std::pair{0, 0}, {799, 499}, {400, 0}, {0, 250}, {123, 321}}) {
    Canvas canvas(800, 500);
    canvas.set(x, y, raster::kBlack);
    EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas)) << x << "," << y;
  }
  Canvas single(1, 1);
  single.set(0, 0, raster::kBlack);  // every pixel opaque: no alpha channel
  EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), single), single));
}

TEST_P(EachEncoder, FullCanvasesDropTheAlphaChannelOnlyWhenAllIsOpaque) {
  std::mt19937 rng(7);
  Canvas black(800, 500), colours(333, 77), almost(64, 64);
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 800; ++x) black.set(x, y, raster::kBlack);
  }
  for (int y = 0; y < 77; ++y) {
    for (int x = 0; x < 333; ++x) {
      colours.set(x, y, {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 255});
    }
  }
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) almost.set(x, y, raster::kBlack);
  }
  almost.set(63, 63, {0, 0, 0, 254});
  for (const Canvas* c : {&black, &colours, &almost}) {
    EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), *c), *c))
        << c->width() << "x" << c->height();
  }
}

TEST_P(EachEncoder, SamplesCarryStraightAlpha) {
  struct Case {
    Color canvas;
    std::uint8_t r, g, b, a;  // as a PNG decoder reads it
  };
  const Case cases[] = {
      {{0, 0, 0, 255}, 0, 0, 0, 255},     {{255, 255, 255, 255}, 255, 255, 255, 255},
      {{64, 0, 0, 128}, 128, 0, 0, 128},  {{50, 100, 150, 200}, 64, 128, 191, 200},
      {{1, 1, 1, 1}, 255, 255, 255, 1},   {{1, 0, 0, 3}, 85, 0, 0, 3},
      {{200, 0, 0, 100}, 255, 0, 0, 100},  // not a premultiplied colour: saturates
      {{5, 5, 5, 0}, 0, 0, 0, 0},          // nothing of a transparent pixel shows
  };
  Canvas canvas(8, 1);
  for (int i = 0; i < 8; ++i) canvas.set(i, 0, cases[i].canvas);
  testing_support::DecodedPng d;
  std::string error;
  ASSERT_TRUE(testing_support::decodePng(encodeWith(GetParam(), canvas), d, error)) << error;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* p = d.pixel(i, 0);
    EXPECT_EQ(std::vector<int>(p, p + 4),
              (std::vector<int>{cases[i].r, cases[i].g, cases[i].b, cases[i].a}))
        << "case " << i;
  }
}

TEST_P(EachEncoder, ZeroRunsOfEveryLengthAcrossRows) {
  // One non-zero sample byte at every place of the first of two rows: the
  // runs of zeros before and after it take every length up to several
  // longest matches, and cross the row boundary.
  constexpr int kWidth = 300;
  for (int at = 0; at < kWidth * 3; ++at) {
    Canvas canvas(kWidth, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < kWidth; ++x) canvas.set(x, y, raster::kBlack);
    }
    Color c = raster::kBlack;
    (&c.r)[at % 3] = 7;
    canvas.set(at / 3, 0, c);
    ASSERT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas)) << "byte " << at;
  }
}

TEST_P(EachEncoder, RunsOfOneColourAndGapsOfEveryLength) {
  // Runs of 1 to 300 pixels of one colour, so that the copies of a pixel
  // take every length up to several longest matches, with a gap of 0 to 70
  // pixels after each; the rows are 257 pixels wide, so runs and gaps also
  // cross row ends. The colours end in a non-zero or a zero byte, with and
  // without alpha; the background is transparent, or opaque black so that
  // the picture has no alpha channel.
  const Color colours[] = {raster::kBlack, {200, 10, 0, 255}, {0, 0, 9, 255}, {10, 20, 30, 40}};
  for (const bool opaque : {false, true}) {
    for (const Color colour : colours) {
      if (opaque && colour.a != 255) continue;
      constexpr int kWidth = 257, kHeight = 190;
      Canvas canvas(kWidth, kHeight);
      if (opaque) {
        for (int y = 0; y < kHeight; ++y) {
          for (int x = 0; x < kWidth; ++x) canvas.set(x, y, raster::kBlack);
        }
      }
      long at = 0;
      for (int n = 1; n <= 300 && at < long(kWidth) * kHeight; ++n) {
        for (int i = 0; i < n; ++i, ++at) canvas.set(at % kWidth, at / kWidth, colour);
        at += n % 71;
      }
      EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas))
          << "colour " << int(colour.r) << "," << int(colour.g) << "," << int(colour.b) << ","
          << int(colour.a) << (opaque ? " on black" : " on transparent");
    }
  }
}

TEST_P(EachEncoder, SkewedByteCountsNeedCodesKeptWithinFifteenBits) {
  // Byte values counted like Fibonacci numbers: an unbounded Huffman code
  // for them would need codes longer than deflate allows.
  std::vector<int> counts = {1, 1};
  while (counts.size() < 24)
    counts.push_back(counts[counts.size() - 1] + counts[counts.size() - 2]);
  int width = 0;
  for (int n : counts) width += n;
  Canvas canvas(width, 1);
  int x = 0;
  for (int v = 0; v < 24; ++v) {
    const auto g = std::uint8_t(v + 1);
    for (int i = 0; i < counts[v]; ++i) canvas.set(x++, 0, {g, g, g, 255});
  }
  EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas));
}

TEST(FastEncoder, StaysWithinTwiceZlibsSizeOnProgramPictures) {
  // Drawings go through a code fitted in advance to drawings, which must
  // suit small and large snowflakes alike.
  std::vector<Canvas> pictures;
  pictures.push_back(triangleCanvas());
  pictures.emplace_back(800, 500);  // blank
  for (auto [lung, livello] : {std::pair{3.0, 4}, {100.0, 0}, {30.0, 1}, {10.0, 2}, {1.0, 6}}) {
    pictures.push_back(snowflakeCanvas(lung, livello));
  }
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    std::string fast, zlib;
    raster::encodePng(pictures[i], fast);
    raster::encodePngWithZlib(pictures[i], zlib);
    EXPECT_LE(fast.size(), 2 * zlib.size()) << "picture " << i;
  }
}

TEST(FastEncoder, ProgramPicturesKeepTheirBytes) {
  // The bytes of the program's pictures, as the drawing path wrote them
  // when its code was fitted: a change here changes every picture served
  // (decoders still draw the same pixels), so it must be meant.
  struct Case {
    double lung;
    int livello;  // -1: the triangle
    std::size_t size;
    std::uint32_t crc;  // CRC-32 of the whole PNG
  };
  const Case cases[] = {
      {0, -1, 1486, 0x82ee5843},  {3, 4, 4659, 0x044d402d},   {10, 3, 4196, 0xec7af802},
      {100, 0, 2118, 0xd38ea472}, {30, 1, 2173, 0xb91cfce7},  {10, 2, 2301, 0x285e35a5},
      {1, 6, 8541, 0x7d816872},   {1, 5, 5207, 0xd0d4dae6},   {10, 4, 6053, 0x321aea90},
      {3, 0, 1654, 0x275670f7},   {2, 5, 7885, 0xbb3546e9},   {7, 3, 3447, 0x53dc4f39},
      {1, 7, 8715, 0xc9098113},   {0.5, 7, 1644, 0x3fcaa850},  // segments under 1: blank
  };
  for (const Case& k : cases) {
    const Canvas canvas = k.livello < 0 ? triangleCanvas() : snowflakeCanvas(k.lung, k.livello);
    std::string png;
    raster::encodePng(canvas, png);
    const auto crc = std::uint32_t(
        crc32(0, reinterpret_cast<const Bytef*>(png.data()), static_cast<uInt>(png.size())));
    EXPECT_EQ(png.size(), k.size) << "segment " << k.lung << ", level " << k.livello;
    EXPECT_EQ(crc, k.crc) << "segment " << k.lung << ", level " << k.livello;
  }
}

// Whether the canvas is a drawing in opaque black on transparent, which the
// fast path takes.
bool isBlackDrawing(const Canvas& canvas) {
  bool black = true, transparent = false;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const Color c = canvas.at(x, y);
      if (c.a == 0) {
        transparent = true;
      } else if (c != raster::kBlack) {
        black = false;
      }
    }
  }
  return black && transparent;
}

Canvas randomCanvas(std::mt19937_64& rng);

TEST(FastEncoder, AnyOtherCanvasGivesZlibsBytes) {
  std::mt19937_64 rng(31);
  int others = 0;
  for (int i = 0; i < 200; ++i) {
    const Canvas canvas = randomCanvas(rng);
    std::string fast, zlib;
    raster::encodePng(canvas, fast);
    raster::encodePngWithZlib(canvas, zlib);
    const bool drawing = isBlackDrawing(canvas);
    others += !drawing;
    EXPECT_EQ(fast == zlib, !drawing) << "case " << i;
  }
  EXPECT_GT(others, 50);  // the cases must hold other canvases at all
}

TEST(ZlibEncoder, ChoosesAFilterForEachRow) {
  // Pictures where one filter makes the smallest bytes, row by row; -1 for
  // rows left to the choice. The first row has zeros above it: there None
  // and Up tie, and Up, tried first, wins.
  struct Case {
    const char* name;
    Color (*pixel)(int x, int y);
    int (*filter)(int y);
  };
  const Case cases[] = {
      {"every row the same",
       [](int x, int) -> Color {
         return {std::uint8_t(x * 71), std::uint8_t(x * 13), std::uint8_t(x * x), 255};
       },
       [](int y) { return y == 0 ? -1 : 2; }},
      {"a checkerboard of 0 and 128",
       [](int x, int y) -> Color {
         const auto v = std::uint8_t((x + y) % 2 * 128);
         return {v, v, v, 255};
       },
       [](int y) { return y == 0 ? 2 : 0; }},
      {"a ramp under each row of noise",
       [](int x, int y) -> Color {
         if (y % 2) {
           const auto v = std::uint8_t((x * 7919 + y * 104729) % 251);
           return {v, std::uint8_t(v * 3), std::uint8_t(v * 5), 255};
         }
         const auto v = std::uint8_t(x);
         return {v, v, v, 255};
       },
       [](int y) { return y > 0 && y % 2 == 0 ? 1 : -1; }},
  };
  for (const Case& k : cases) {
    constexpr int kSide = 64;
    Canvas canvas(kSide, kSide);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) canvas.set(x, y, k.pixel(x, y));
    }
    std::string png;
    raster::encodePngWithZlib(canvas, png);
    ASSERT_TRUE(decodesToCanvas(png, canvas)) << k.name;
    const std::size_t rowSize = 1 + kSide * 3;
    std::vector<unsigned char> raw;
    ASSERT_TRUE(inflatesCleanly(png, rowSize * kSide, &raw)) << k.name;
    for (int y = 0; y < kSide; ++y) {
      if (k.filter(y) >= 0) {
        EXPECT_EQ(raw[y * rowSize], k.filter(y)) << k.name << ", row " << y;
      }
    }
  }
}

TEST(FastEncoder, RowsWrittenAsTheRowAboveGoUnderTheUpFilter) {
  // The drawing path sends a row written exactly as the one above, in the
  // same pixels, under the Up filter (type byte 2, all zeros), and every
  // other row unfiltered; each case's rows [first, last] are the same.
  struct Case {
    const char* name;
    int width, height;
    void (*draw)(Canvas&);
    int first, last;  // rows that repeat the row above; none when last < first
  };
  const Case cases[] = {
      {"a filled rectangle", 40, 12,
       [](Canvas& c) {
         for (int y = 2; y <= 9; ++y) {
           for (int x = 5; x < 30; ++x) c.set(x, y, raster::kBlack);
         }
       },
       3, 9},
      // Row 4's words are words 52 to 64 of the canvas: the touched bits of
      // a row across two 64-word groups, the row after it in the next one.
      {"two vertical strokes a row's words span two groups", 800, 10,
       [](Canvas& c) {
         for (int y = 3; y <= 7; ++y) {
           c.set(0, y, raster::kBlack);
           c.set(790, y, raster::kBlack);
         }
       },
       4, 7},
      {"a diagonal: each row shifted", 30, 30,
       [](Canvas& c) {
         for (int i = 0; i < 30; ++i) c.set(i, i, raster::kBlack);
       },
       1, 0},
      {"the same pixels under a blank row", 20, 6,
       [](Canvas& c) {
         for (const int y : {1, 3}) c.set(4, y, raster::kBlack);
       },
       1, 0},
      // 65 words a row: a row's words always reach into the next group.
      {"wider than 64 words", 4100, 4,
       [](Canvas& c) {
         for (int y = 0; y < 4; ++y) c.set(4099, y, raster::kBlack);
       },
       1, 3},
  };
  for (const Case& k : cases) {
    Canvas canvas(k.width, k.height);
    k.draw(canvas);
    for (const bool laidOut : {false, true}) {
      if (laidOut) canvas.rowBytes(0);  // the same bytes, by the pixels
      std::string png;
      raster::encodePng(canvas, png);
      EXPECT_TRUE(decodesToCanvas(png, canvas)) << k.name;
      const std::size_t rowSize = 1 + std::size_t(k.width) * 4;
      std::vector<unsigned char> raw;
      ASSERT_TRUE(inflatesCleanly(png, rowSize * std::size_t(k.height), &raw)) << k.name;
      for (int y = 0; y < k.height; ++y) {
        const int up = y >= k.first && y <= k.last ? 2 : 0;
        EXPECT_EQ(raw[std::size_t(y) * rowSize], up) << k.name << ", row " << y;
      }
    }
  }
}

TEST(FastEncoder, LeavesTheDrawingPathForAnyOtherColour) {
  // Black on transparent takes a path of its own, which must hand over,
  // after having written much, as soon as another colour turns up.
  auto snowflake = [] {
    Canvas c = snowflakeCanvas(3, 4);
    c.set(10, 10, {5, 5, 5, 0});  // written, yet transparent: stays on the path
    return c;
  };
  const Canvas drawing = snowflake();
  EXPECT_TRUE(decodesToCanvas(encodeWith({"fast", raster::encodePng}, drawing), drawing));
  Canvas invisible(50, 4);  // written all over, in one colour that does not show
  for (int x = 0; x < 200; ++x) invisible.set(x % 50, x / 50, {5, 5, 5, 0});
  EXPECT_TRUE(decodesToCanvas(encodeWith({"fast", raster::encodePng}, invisible), invisible));
  for (const Color other : {Color{0, 0, 0, 254}, Color{1, 0, 0, 255}, Color{9, 9, 9, 9}}) {
    Canvas c = snowflake();
    c.set(799, 499, other);  // the very last pixel
    EXPECT_TRUE(decodesToCanvas(encodeWith({"fast", raster::encodePng}, c), c))
        << int(other.r) << "," << int(other.g) << "," << int(other.b) << "," << int(other.a);
  }
}

TEST_P(EachEncoder, SameBytesHoweverTheCanvasKeepsItsPixels) {
  // A canvas of one colour keeps no pixels until a row's bytes are asked
  // for. Encoding must neither depend on that nor change it: the same
  // canvas, encoded before and after its pixels are laid out, gives the
  // same bytes.
  struct Case {
    const char* name;
    void (*draw)(Canvas&);
  };
  const Case cases[] = {{"black drawing", [](Canvas& c) { drawSnowflake(c, 10, 2); }},
                        {"red drawing",
                         [](Canvas& c) {
                           c.set(3, 3, {200, 0, 0, 255});
                         }},
                        {"a colour written only off the canvas",
                         [](Canvas& c) {
                           c.set(-1, 9000, {8, 0, 0, 255});
                         }},
                        {"invisible writes",
                         [](Canvas& c) {
                           c.set(7, 7, {5, 5, 5, 0});
                         }},
                        {"black and red", [](Canvas& c) {
                           drawSnowflake(c, 10, 2);
                           c.set(0, 0, {200, 0, 0, 255});
                         }}};
  for (const Case& k : cases) {
    Canvas canvas(800, 500);
    k.draw(canvas);
    const std::optional<Color> single = canvas.singleColour();
    const std::string before = encodeWith(GetParam(), canvas);
    EXPECT_EQ(canvas.singleColour(), single) << k.name << ": encoding changed the canvas";
    canvas.rowBytes(0);
    EXPECT_EQ(encodeWith(GetParam(), canvas), before) << k.name;
    EXPECT_TRUE(decodesToCanvas(before, canvas)) << k.name;
  }
}

TEST_P(EachEncoder, AppendsToWhatIsAlreadyThere) {
  Canvas canvas(10, 10);
  canvas.set(3, 3, raster::kBlack);
  std::string out = "prefix";
  GetParam().encode(canvas, out);
  ASSERT_EQ(out.compare(0, 6, "prefix"), 0);
  EXPECT_TRUE(decodesToCanvas(out.substr(6), canvas));
}

TEST_P(EachEncoder, ProgramPictures) {
  const Canvas triangle = triangleCanvas();
  EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), triangle), triangle));

  struct Flake {
    double lung;
    int livello;
  };
  // Level 4 segment 10 runs off the top and the right of the canvas.
  for (const Flake f : {Flake{3, 0}, {100, 0}, {30, 1}, {10, 3}, {3, 4}, {10, 4}, {1, 5}}) {
    const Canvas canvas = snowflakeCanvas(f.lung, f.livello);
    EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas))
        << "level " << f.livello << ", segment " << f.lung;
  }
}

// A canvas of random size with random writes: a few or many, black or any
// colour, sometimes every pixel opaque, sometimes whole rows.
Canvas randomCanvas(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int w = pick(0, 3) == 0 ? pick(1, 8) : pick(1, 400);
  const int h = pick(0, 3) == 0 ? pick(1, 4) : pick(1, 80);
  Canvas canvas(w, h);
  const int palette = pick(0, 3);
  auto colour = [&]() -> Color {
    switch (palette) {
      case 0:
        return raster::kBlack;
      case 1:
        return pick(0, 1) ? raster::kBlack : raster::kTransparent;
      case 2:
        return {std::uint8_t(pick(0, 255)), std::uint8_t(pick(0, 255)), std::uint8_t(pick(0, 255)),
                255};
      default: {
        const int a = pick(0, 3) == 0 ? 255 * pick(0, 1) : pick(0, 255);
        return {std::uint8_t(pick(0, a)), std::uint8_t(pick(0, a)), std::uint8_t(pick(0, a)),
                std::uint8_t(a)};
      }
    }
  };
  if (pick(0, 4) == 0) {  // full: often opaque
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) canvas.set(x, y, colour());
    }
  }
  const double densities[] = {0, 0.0005, 0.01, 0.1, 0.5, 2};
  const int writes = int(densities[pick(0, 5)] * w * h) + pick(0, 3);
  for (int i = 0; i < writes; ++i) {
    if (pick(0, 20) == 0) {  // a run along a row, sometimes past both ends
      const int y = pick(0, h - 1);
      for (int x = pick(-5, w - 1), n = pick(1, w + 10); n-- > 0; ++x) canvas.set(x, y, colour());
    } else {
      canvas.set(pick(-2, w + 1), pick(-2, h + 1), colour());
    }
  }
  return canvas;
}

TEST_P(EachEncoder, RandomCanvases) {
  // FIOCCO_SEED picks other canvases; failures name the seed and the case.
  const char* env = std::getenv("FIOCCO_SEED");
  const std::uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 20241224;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    const Canvas canvas = randomCanvas(rng);
    ASSERT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas))
        << "seed " << seed << ", case " << i << ", " << canvas.width() << "x" << canvas.height();
  }
}

TEST_P(EachEncoder, LargeRandomCanvases) {
  std::mt19937_64 rng(99);
  for (const double density : {0.002, 0.3, 1.0}) {
    Canvas canvas(800, 500);
    std::uniform_int_distribution<int> byte(0, 255);
    const int writes = int(density * 800 * 500);
    for (int i = 0; i < writes; ++i) {
      const int a = byte(rng);
      canvas.set(std::int64_t(rng() % 800), std::int64_t(rng() % 500),
                 {std::uint8_t(byte(rng) * a / 255), std::uint8_t(byte(rng) * a / 255),
                  std::uint8_t(byte(rng) * a / 255), std::uint8_t(a)});
    }
    EXPECT_TRUE(decodesToCanvas(encodeWith(GetParam(), canvas), canvas)) << "density " << density;
  }
}

// Pictures whose streams fill several IDAT chunks: every chunk but the last
// holds 32768 bytes, and the bytes stay those pinned here, from when the
// chunks were cut after the stream was whole.
Canvas sparseBlack() {  // about one pixel in eight black: the drawing path
  Canvas c(800, 500);
  std::mt19937_64 rng(7);
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 800; ++x) {
      if ((rng() & 7) == 0) c.set(x, y, raster::kBlack);
    }
  }
  return c;
}

Canvas opaqueColours() {  // every pixel its own colour: zlib
  Canvas c(200, 150);
  std::mt19937_64 rng(11);
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 200; ++x) {
      const auto v = rng();
      c.set(x, y, Color{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 255});
    }
  }
  return c;
}

TEST(Encoder, LongStreamsFillWholeIdatChunks) {
  struct Case {
    const char* name;
    Canvas (*make)();
    void (*encode)(const Canvas&, std::string&);
    std::size_t size;
    std::uint32_t crc;  // CRC-32 of the whole PNG
  };
  const Case cases[] = {
      {"drawing path", sparseBlack, raster::encodePng, 91914, 0x53daad5d},
      {"zlib, drawing", sparseBlack, raster::encodePngWithZlib, 59167, 0xec7d9106},
      {"zlib, colours", opaqueColours, raster::encodePng, 90267, 0xeba80b29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Canvas canvas = c.make();
    std::string png = "before";  // the stream is appended to what is there
    c.encode(canvas, png);
    ASSERT_EQ(png.compare(0, 6, "before"), 0);
    png.erase(0, 6);
    EXPECT_EQ(png.size(), c.size);
    EXPECT_EQ(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data()),
                                  static_cast<uInt>(png.size()))),
              c.crc);
    std::vector<std::size_t> idat;  // the IDAT chunks' lengths
    for (std::size_t at = 8; at + 12 <= png.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
      const std::size_t length = std::size_t(b[0]) << 24 | std::size_t(b[1]) << 16 |
                                 std::size_t(b[2]) << 8 | std::size_t(b[3]);
      if (png.compare(at + 4, 4, "IDAT") == 0) idat.push_back(length);
      at += 12 + length;
    }
    ASSERT_GE(idat.size(), 2u);
    for (std::size_t i = 0; i + 1 < idat.size(); ++i) EXPECT_EQ(idat[i], 32768u) << "chunk " << i;
    EXPECT_GE(idat.back(), 1u);
    EXPECT_LE(idat.back(), 32768u);
    EXPECT_TRUE(decodesToCanvas(png, canvas));
  }
}

}  // namespace
