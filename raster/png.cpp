#include "raster/png.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "raster/drawing_deflate.hpp"

namespace raster {
namespace {

constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kIdatSize = 32768;  // data bytes per IDAT chunk, the last one shorter
constexpr int kTruecolor = 2;
constexpr int kTruecolorAlpha = 6;

void put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

unsigned char* bytesAt(std::string& s, std::size_t at) {
  return reinterpret_cast<unsigned char*>(s.data() + at);
}

// CRC of the chunk whose length field starts at `at`; its type and data follow.
void finishChunk(std::string& out, std::size_t at, std::size_t length) {
  put32(bytesAt(out, at), static_cast<std::uint32_t>(length));
  const std::uint32_t crc = libdeflate_crc32(0, bytesAt(out, at + 4), length + 4);
  put32(bytesAt(out, at + 8 + length), crc);
}

void appendChunk(std::string& out, const char* type, const unsigned char* data,
                 std::size_t length) {
  const std::size_t at = out.size();
  out.resize(at + 12 + length);
  std::memcpy(&out[at + 4], type, 4);
  if (length) std::memcpy(&out[at + 8], data, length);
  finishChunk(out, at, length);
}

// The IDAT chunks of a stream, written as its bytes come: kIdatSize data
// bytes each, the last one shorter, and one empty chunk for no bytes. A
// chunk's length and CRC are written when it is full, or at the end.
class IdatWriter {
 public:
  explicit IdatWriter(std::string& out) : out_(out) {}

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!open_ || filled_ == kIdatSize) next();
      const std::size_t n = std::min(bytes.size(), kIdatSize - filled_);
      out_.resize(at_ + 8 + filled_);  // drops room() left unused
      out_.append(bytes.data(), n);
      filled_ += n;
      bytes.remove_prefix(n);
    }
  }

  // For bytes written in place: the rest of the chunk being filled, at
  // least one byte, good until the next call; wrote() says how much of it
  // was used.
  struct Room {
    unsigned char* at;
    std::size_t size;
  };
  Room room() {
    if (!open_ || filled_ == kIdatSize) next();
    out_.resize(at_ + 8 + kIdatSize);
    return {bytesAt(out_, at_ + 8 + filled_), kIdatSize - filled_};
  }
  void wrote(std::size_t n) noexcept { filled_ += n; }

  // Closes the last chunk, or writes the one empty chunk.
  void finish() {
    if (!open_) open();
    close();
  }

 private:
  void open() {
    at_ = out_.size();
    out_.append("\0\0\0\0IDAT", 8);
    filled_ = 0;
    open_ = true;
  }
  void close() {
    out_.resize(at_ + 12 + filled_);
    finishChunk(out_, at_, filled_);
    open_ = false;
  }
  void next() {
    if (open_) close();
    open();
  }

  std::string& out_;
  std::size_t at_ = 0;      // where the open chunk starts
  std::size_t filled_ = 0;  // its data bytes
  bool open_ = false;
};

// Pixel x of a row's bytes, as one 32-bit value.
std::uint32_t pixelBits(const std::uint8_t* row, int x) {
  std::uint32_t p;
  std::memcpy(&p, row + std::size_t(x) * 4, 4);
  return p;
}

// The bytes of a canvas's rows. A canvas of one colour lends a row of that
// colour instead of laying out its pixels, so that encoding neither changes
// the canvas nor depends on how it keeps its pixels.
class RowReader {
 public:
  explicit RowReader(const Canvas& canvas) : canvas_(canvas) {
    if (const std::optional<Color> single = canvas.singleColour()) {
      uniform_.resize(std::size_t(canvas.width()) * 4);
      for (std::size_t x = 0; x < uniform_.size(); x += 4) std::memcpy(&uniform_[x], &*single, 4);
    }
  }
  // Only the bytes of written pixels are meaningful.
  const std::uint8_t* row(int y) const {
    return uniform_.empty() ? canvas_.rowBytes(y) : uniform_.data();
  }

 private:
  const Canvas& canvas_;
  std::vector<std::uint8_t> uniform_;
};

bool isOpaque(const Canvas& canvas) {
  const std::optional<Color> single = canvas.singleColour();
  if (single && single->a != 255) return false;
  for (int y = 0; y < canvas.height(); ++y) {
    bool opaque = false;  // a row must be one written run, every pixel opaque
    canvas.forEachWrittenRun(
        y, [&](int begin, int end) { opaque = begin == 0 && end == canvas.width(); });
    if (!opaque) return false;
    if (single) continue;
    const std::uint8_t* row = canvas.rowBytes(y);  // pixels laid out already
    for (int x = 0; x < canvas.width(); ++x) {
      if (row[std::size_t(x) * 4 + 3] != 255) return false;
    }
  }
  return true;
}

std::uint8_t unpremultiply(std::uint8_t c, std::uint8_t a) {
  // Rounded; a channel above its alpha cannot be premultiplied and saturates.
  const unsigned v = (unsigned(c) * 255 + a / 2) / a;
  return static_cast<std::uint8_t>(std::min(v, 255u));
}

// Writes `count` canvas pixels as PNG samples: RGBA with straight alpha, or
// RGB when the picture has no alpha channel. Returns the bytes written.
std::size_t convertPixels(const std::uint8_t* src, int count, bool alpha, std::uint8_t* dst) {
  if (!alpha) {
    for (int i = 0; i < count; ++i, src += 4, dst += 3) std::memcpy(dst, src, 3);
    return std::size_t(count) * 3;
  }
  for (int i = 0; i < count; ++i, src += 4, dst += 4) {
    const std::uint8_t a = src[3];
    if (a == 255) {
      std::memcpy(dst, src, 4);
    } else if (a == 0) {
      std::memset(dst, 0, 4);  // nothing shows through a transparent pixel
    } else {
      dst[0] = unpremultiply(src[0], a);
      dst[1] = unpremultiply(src[1], a);
      dst[2] = unpremultiply(src[2], a);
      dst[3] = a;
    }
  }
  return std::size_t(count) * 4;
}

// Signature and IHDR; returns whether the samples carry alpha.
bool beginPng(const Canvas& canvas, std::string& out) {
  const bool alpha = !isOpaque(canvas);
  out.append(kSignature, 8);
  unsigned char ihdr[13];
  put32(ihdr, static_cast<std::uint32_t>(canvas.width()));
  put32(ihdr + 4, static_cast<std::uint32_t>(canvas.height()));
  ihdr[8] = 8;  // bit depth
  ihdr[9] = alpha ? kTruecolorAlpha : kTruecolor;
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  appendChunk(out, "IHDR", ihdr, sizeof ihdr);
  return alpha;
}

void endPng(std::string& out) { appendChunk(out, "IEND", nullptr, 0); }

// The filter types of PNG, and the order in which they are tried.
enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
constexpr Filter kFilterOrder[] = {kUp, kPaeth, kNone, kSub, kAverage};

std::uint8_t paethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Row `cur` under the filter into `out`, `prev` being the row above (zeros
// above the first) and `bpp` the bytes of a pixel.
void applyFilter(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n,
                 std::size_t bpp, std::uint8_t* out) {
  const std::size_t first = std::min(bpp, n);  // bytes with no pixel to their left
  auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  switch (f) {
    case kNone:
      std::memcpy(out, cur, n);
      break;
    case kSub:
      std::memcpy(out, cur, first);
      for (std::size_t i = first; i < n; ++i) out[i] = u8(cur[i] - cur[i - bpp]);
      break;
    case kUp:
      for (std::size_t i = 0; i < n; ++i) out[i] = u8(cur[i] - prev[i]);
      break;
    case kAverage:
      for (std::size_t i = 0; i < first; ++i) out[i] = u8(cur[i] - prev[i] / 2);
      for (std::size_t i = first; i < n; ++i) out[i] = u8(cur[i] - (cur[i - bpp] + prev[i]) / 2);
      break;
    case kPaeth:
      for (std::size_t i = 0; i < first; ++i) out[i] = u8(cur[i] - prev[i]);
      for (std::size_t i = first; i < n; ++i) {
        out[i] = u8(cur[i] - paethPredictor(cur[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
  }
}

// Writes the row as PNG sends it into `best`: its filter type, then the
// bytes under the filter whose bytes, read as signed, have the smallest sum
// of absolute values, the usual guess at what deflates best. Ties keep the
// filter tried first. `trial` is scratch room of the same size, 1 + n.
void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
               std::vector<std::uint8_t>& best, std::vector<std::uint8_t>& trial) {
  std::uint64_t bestSum = ~std::uint64_t{0};
  for (const Filter f : kFilterOrder) {
    trial[0] = f;
    applyFilter(f, cur, prev, n, bpp, trial.data() + 1);
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i <= n; ++i) sum += trial[i] < 128 ? trial[i] : 256 - trial[i];
    if (sum < bestSum) {
      bestSum = sum;
      std::swap(best, trial);
    }
  }
}

// zlib's deflate state, ended however the stream ends. As libspng does,
// every call's result is checked: a failure throws rather than leave a
// picture that does not decode.
class Deflater {
 public:
  Deflater() {
    const int status = deflateInit(&z_, Z_DEFAULT_COMPRESSION);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    check(status, Z_OK, "deflateInit");
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (!ended_) deflateEnd(&z_);  // after a failure, which is being thrown already
  }

  z_stream& stream() noexcept { return z_; }

  // Z_STREAM_END once a Z_FINISH call has put out the whole stream, else
  // Z_OK; throws on anything else.
  int deflate(int flush) {
    const int status = ::deflate(&z_, flush);
    if (status == Z_STREAM_END && flush == Z_FINISH) return status;
    check(status, Z_OK, "deflate");
    return status;
  }

  void end() {
    ended_ = true;
    check(deflateEnd(&z_), Z_OK, "deflateEnd");
  }

 private:
  void check(int status, int wanted, const char* call) const {
    if (status == wanted) return;
    throw std::runtime_error(std::string("zlib ") + call +
                             " failed: " + (z_.msg != nullptr ? z_.msg : std::to_string(status)));
  }

  z_stream z_{};
  bool ended_ = false;
};

// Any canvas: the rows, each with the filter chosen for it, through zlib's
// deflate at its default level, into IDAT chunks as they fill.
void deflateWithZlib(const Canvas& canvas, bool alpha, IdatWriter& idat) {
  const std::size_t bpp = alpha ? 4 : 3;
  const std::size_t samples = std::size_t(canvas.width()) * bpp;
  const std::size_t rowSize = 1 + samples;
  std::vector<std::uint8_t> prev(samples), cur(samples), row(rowSize), trial(rowSize);
  const RowReader rows(canvas);

  Deflater deflater;
  z_stream& z = deflater.stream();
  for (int y = 0; y < canvas.height(); ++y) {
    std::swap(prev, cur);
    std::fill(cur.begin(), cur.end(), 0);
    canvas.forEachWrittenRun(y, [&](int begin, int end) {
      convertPixels(rows.row(y) + std::size_t(begin) * 4, end - begin, alpha,
                    cur.data() + std::size_t(begin) * bpp);
    });
    filterRow(cur.data(), prev.data(), samples, bpp, row, trial);
    // zlib counts in 32 bits: a very wide row goes in pieces.
    for (std::size_t fed = 0; fed < rowSize;) {
      const std::size_t piece = std::min<std::size_t>(rowSize - fed, std::size_t(1) << 30);
      z.next_in = row.data() + fed;
      z.avail_in = uInt(piece);
      fed += piece;
      const int flush = y + 1 == canvas.height() && fed == rowSize ? Z_FINISH : Z_NO_FLUSH;
      // Each call has room left in a chunk, so each makes progress: it takes
      // input, or puts out what it holds.
      int status = Z_OK;
      do {
        const IdatWriter::Room room = idat.room();
        z.next_out = room.at;
        z.avail_out = uInt(room.size);
        status = deflater.deflate(flush);
        idat.wrote(room.size - z.avail_out);
      } while (flush == Z_FINISH ? status != Z_STREAM_END : z.avail_in > 0);
    }
  }
  deflater.end();
}

// A canvas whose written pixels are all opaque black: its written runs,
// row after row, are the deflater's runs; a row written as the one above
// goes under the Up filter, as zeros. A function of its own, not
// inlined, so that the registers are all for the rows' loop. Returns the
// stream.
[[gnu::noinline]] std::string_view deflateAllBlack(const Canvas& canvas,
                                                   DrawingDeflater& deflater) {
  DrawingDeflater::Rows rows = deflater.rows();
  canvas.forEachRowOrSameByRow(rows);
  return deflater.finish(rows);
}

// Whether every written pixel of a canvas with its pixels laid out is
// opaque black: then its written bits are its black pixels, as on a canvas
// that keeps the one colour black, and it is encoded as that one is.
bool writtenAllBlack(const Canvas& canvas) {
  constexpr std::uint32_t kBlackBits = std::bit_cast<std::uint32_t>(kBlack);
  for (int y = 0; y < canvas.height(); ++y) {
    const std::uint8_t* row = canvas.rowBytes(y);
    bool black = true;
    canvas.forEachWrittenRun(y, [&](int begin, int end) {
      for (int x = begin; x < end && black; ++x) black = pixelBits(row, x) == kBlackBits;
    });
    if (!black) return false;
  }
  return true;
}

// A canvas with its pixels laid out: black pixels are the deflater's runs,
// transparent ones zeros. Returns the stream, or nothing at the first pixel
// of another colour.
std::optional<std::string_view> deflateBlackAndTransparent(const Canvas& canvas,
                                                           DrawingDeflater& deflater) {
  constexpr std::uint32_t kBlackBits = std::bit_cast<std::uint32_t>(kBlack);
  constexpr std::uint32_t kAlphaMask = std::bit_cast<std::uint32_t>(Color{0, 0, 0, 255});
  const RowReader rows(canvas);
  DrawingDeflater::Rows out = deflater.rows();
  for (int y = 0; y < canvas.height(); ++y) {
    const std::uint8_t* row = rows.row(y);
    auto pixel = [row](int x) { return pixelBits(row, x); };
    bool drawing = true;
    canvas.forEachWrittenRun(y, [&](int begin, int end) {
      for (int i = begin; i < end && drawing;) {
        int j = i + 1;
        const std::uint32_t p = pixel(i);
        if (p == kBlackBits) {
          while (j < end && pixel(j) == kBlackBits) ++j;
          out(i, j);
        } else if (!(p & kAlphaMask)) {  // transparent: all zeros
          while (j < end && !(pixel(j) & kAlphaMask)) ++j;
        } else {
          drawing = false;
        }
        i = j;
      }
    });
    if (!drawing) return std::nullopt;
    out.endRow();
  }
  return deflater.finish(out);
}

// A picture drawn in opaque black on a transparent canvas, the kind this
// program draws, through the deflater made for it, into IDAT chunks.
// Returns false, having written nothing, when some pixel has another colour.
bool deflateBlackDrawing(const Canvas& canvas, IdatWriter& idat) {
  // A canvas of one colour has no pixels to read: each written run is a run
  // of black, or of zeros when the colour is transparent.
  // Other single colours go through the pixels like any canvas: the choice
  // of path must not hang on how the canvas keeps its pixels.
  const std::optional<Color> single = canvas.singleColour();
  DrawingDeflater deflater(static_cast<std::uint32_t>(canvas.width()));
  std::optional<std::string_view> stream;
  if (single && single->a == 0) {
    DrawingDeflater::Rows blank = deflater.rows();
    blank.endRows(std::uint64_t(canvas.height()));
    stream = deflater.finish(blank);
  } else if (single == kBlack || (!single && writtenAllBlack(canvas))) {
    stream = deflateAllBlack(canvas, deflater);
  } else {
    stream = deflateBlackAndTransparent(canvas, deflater);
  }
  if (!stream) return false;
  idat.append(*stream);
  return true;
}

}  // namespace

void encodePngWithZlib(const Canvas& canvas, std::string& out) {
  const bool alpha = beginPng(canvas, out);
  IdatWriter idat(out);
  deflateWithZlib(canvas, alpha, idat);
  idat.finish();
  endPng(out);
}

void encodePng(const Canvas& canvas, std::string& out) {
  const bool alpha = beginPng(canvas, out);
  IdatWriter idat(out);
  if (!alpha || !deflateBlackDrawing(canvas, idat)) deflateWithZlib(canvas, alpha, idat);
  idat.finish();
  endPng(out);
}

}  // namespace raster
