#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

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
// The canvas remembers which pixels were ever written, one bit each, in
// words of 64 pixels of a row, and which words hold any such bit. A pixel
// never written reads as transparent: a fresh canvas costs a cleared bit per
// pixel (W x H / 8 bytes) and no pixel memory, and readers visit the words
// that hold written pixels alone.
//
// While every pixel written has the same colour, as in a drawing made with
// one pen, the canvas keeps that colour once and no pixel memory at all. The
// pixels are laid out, and every written one filled in, when a second colour
// is written or when someone asks for a row's bytes.
class Canvas {
 public:
  // Throws std::invalid_argument unless both sizes are at least 1.
  Canvas(int width, int height);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }

  void set(std::int64_t x, std::int64_t y, Color c) { pen(c).set(x, y); }

  // Writes pixels of one colour, as set() does, and is good until the next
  // pen() or set() on its canvas. It is meant to live in a local variable
  // for a stroke: its copies of the canvas's sizes and addresses stay in
  // registers, where the canvas's own would be read again after every pixel
  // written, since a byte store may change any object.
  class Pen {
    // 1 << n for n below 64, read rather than shifted: baseline x86-64
    // shifts by a register in several micro-operations, a load in one.
    static constexpr std::array<std::uint64_t, 64> kBit = [] {
      std::array<std::uint64_t, 64> bits{};
      for (int n = 0; n < 64; ++n) bits[n] = std::uint64_t{1} << n;
      return bits;
    }();

   public:
    void set(std::int64_t x, std::int64_t y) const noexcept {
      if (!contains(x, y)) return;
      setBit(x, y);
      if (pixels_) std::memcpy(pixels_ + (y * width_ + x) * 4, &colour_, 4);
    }

    // One unsigned comparison per axis also rejects negative coordinates.
    bool contains(std::int64_t x, std::int64_t y) const noexcept {
      return static_cast<std::uint64_t>(x) < width_ && static_cast<std::uint64_t>(y) < height_;
    }

    // Whether set() writes nothing but the written bits: while the canvas
    // keeps its one colour and no pixel bytes.
    bool bitsOnly() const noexcept { return !pixels_; }

    // set() for a pixel known to be on the canvas while bitsOnly(): the
    // written bit alone, with neither the bounds test nor the pixel bytes.
    void setBit(std::int64_t x, std::int64_t y) const noexcept {
      const auto col = static_cast<std::size_t>(x);
      const std::size_t word = static_cast<std::size_t>(y) * words_ + col / 64;
      // No branch: whether a word is written for the first time follows
      // the drawing's shape, which a branch predictor cannot guess.
      touched_[word / 64] |= kBit[word % 64];
      written_[word] |= kBit[col % 64];
    }

   private:
    friend class Canvas;
    Pen(const Canvas& c, Color colour)
        : width_(static_cast<std::uint64_t>(c.width_)),
          height_(static_cast<std::uint64_t>(c.height_)),
          words_(c.words_),
          pixels_(c.pixels_.get()),
          written_(c.written_.get()),
          touched_(c.touched_.get()),
          colour_(std::bit_cast<std::uint32_t>(colour)) {}

    std::uint64_t width_;
    std::uint64_t height_;
    std::size_t words_;
    std::uint8_t* pixels_;
    std::uint64_t* written_;
    std::uint64_t* touched_;
    std::uint32_t colour_;
  };
  // Throws std::bad_alloc if a second colour needs pixel memory that is not there.
  Pen pen(Color c) {
    // Pens are taken once per stroke, so the usual case, the canvas's one
    // colour again, is a single comparison of the four channels at once.
    if (!pixels_ &&
        !(hasColour_ && std::bit_cast<std::uint32_t>(c) == std::bit_cast<std::uint32_t>(colour_))) {
      if (!hasColour_) {
        colour_ = c;
        hasColour_ = true;
      } else {
        layOutPixels();
      }
    }
    return Pen(*this, c);
  }

  // The pixel at (x, y); transparent outside the bounds.
  Color at(int x, int y) const noexcept;

  // The colour of every written pixel while they all have the same one, and
  // transparent while there are none; nothing once they differ.
  std::optional<Color> singleColour() const noexcept {
    if (pixels_) return std::nullopt;
    return hasColour_ ? colour_ : kTransparent;
  }

  // The row's RGBA bytes; only the bytes of written pixels are meaningful.
  // On a canvas of one colour, the first call lays out the pixels, and
  // throws std::bad_alloc if there is no memory for them; so, unlike other
  // const members, it must not run on two threads at once.
  const std::uint8_t* rowBytes(int y) const {
    if (!pixels_) layOutPixels();
    return pixels_.get() + static_cast<std::size_t>(y) * stride();
  }

  // Calls f(begin, end) for each run [begin, end) of written pixels in row y,
  // from left to right; a run takes in every written pixel next to it.
  template <typename F>
  void forEachWrittenRun(int y, F&& f) const {
    struct OneRow {
      F& f;
      void operator()(int begin, int end) { f(begin, end); }
      void endRows(int) noexcept {}
    } visit{f};
    walkRows(y, y + 1, visit);
  }

  // Calls visit(begin, end) for each run of written pixels, as
  // forEachWrittenRun does, row after row from the top, and
  // visit.endRows(n) after the runs of a row: it ends that row and the
  // n - 1 rows after it, which have none, so that a stretch of blank rows
  // costs one call. Every row is ended, the last one too. Whatever state
  // `visit` holds can stay in registers all along, which a call per row
  // would not let it.
  template <typename Visitor>
  void forEachWrittenRunByRow(Visitor& visit) const {
    walkRows(0, height_, visit);
  }

  // As forEachWrittenRunByRow, but a row written exactly as the row above,
  // in the same pixels, goes as one call visit.sameRow() instead of its
  // runs: what the PNG Up filter makes all zeros. It costs a comparison a
  // row, and the row's words when their first one is alike.
  template <typename Visitor>
  void forEachRowOrSameByRow(Visitor& visit) const {
    walkRows<true>(0, height_, visit);
  }

 private:
  std::size_t stride() const noexcept { return static_cast<std::size_t>(width_) * 4; }
  // Allocates the pixels and fills in every written one with the colour.
  void layOutPixels() const;

  // The lowest set bit of x != 0; with no need to care for 0, a single
  // instruction where std::countr_zero makes three.
  static int lowestBit(std::uint64_t x) noexcept { return __builtin_ctzll(x); }

  // For forEachRowOrSameByRow: whether the word after the first of a row,
  // if `ahead` (the touched words of the group after the first) has one
  // before `rowEnd`, is alike in the row above. A stroke that moves most
  // often makes the first or this one differ.
  bool laterAlike(std::uint64_t ahead, std::size_t group, std::size_t rowEnd) const noexcept {
    const std::uint64_t later = ahead & (ahead - 1);
    if (!later) return true;
    const std::size_t w = group + static_cast<std::size_t>(lowestBit(later));
    const std::uint64_t* const written = written_.get();
    return w >= rowEnd || written[w] == written[w - words_];
  }

  // For forEachRowOrSameByRow: whether the row whose first word is
  // `rowFirst` has the written bits of the row above. Out of line, so that
  // the walk's registers stay with the runs.
  [[gnu::noinline]] bool sameAsAbove(std::size_t rowFirst) const noexcept {
    const std::uint64_t* const row = written_.get() + rowFirst;
    return std::memcmp(row, row - words_, words_ * sizeof *row) == 0;
  }

  // The one walk over written pixels: rows [y0, y1) through the touched bits
  // of their words, 64 words at a time, so that a stretch of words never
  // written costs one test. A run is sent from the word it begins in, read
  // on into the words after it as far as it goes, so that no run is kept
  // open from one word to the next; a word skips the run that the word
  // before sent for it.
  // With kSame, a row written as the row above goes as visit.sameRow()
  // instead, its words skipped.
  template <bool kSame = false, typename Visitor>
  void walkRows(int y0, int y1, Visitor& visit) const {
    std::size_t rowFirst = static_cast<std::size_t>(y0) * words_;  // the row's first word
    std::size_t rowEnd = rowFirst + words_;                        // past its last
    const std::size_t end = static_cast<std::size_t>(y1) * words_;
    // Copies that stay in registers: the canvas's own members would be read
    // again after every byte the visitor stores.
    const std::uint64_t* const written = written_.get();
    const std::uint64_t* const touched = touched_.get();
    std::size_t skipBelow = 0;  // the words of a row sent as the same as above
    for (std::size_t group = rowFirst / 64 * 64; group < end; group += 64) {
      std::uint64_t ahead = touched[group / 64];
      if (group < rowFirst) ahead &= ~std::uint64_t{0} << (rowFirst - group);
      if (end - group < 64) ahead &= (std::uint64_t{1} << (end - group)) - 1;
      if (kSame && skipBelow > group) {
        ahead &= skipBelow - group >= 64 ? 0 : ~std::uint64_t{0} << (skipBelow - group);
      }
      for (; ahead; ahead &= ahead - 1) {
        const std::size_t word = group + static_cast<std::size_t>(lowestBit(ahead));
        if (word >= rowEnd) [[unlikely]] {  // the rows before the word's are done
          int rows = 0;
          do {
            rowFirst = rowEnd;
            rowEnd += words_;
            ++rows;
          } while (word >= rowEnd);
          visit.endRows(rows);
          if constexpr (kSame) {
            // Not for a row under a blank one: its word above is 0.
            if (written[word] == written[word - words_] && rows == 1 &&
                laterAlike(ahead, group, rowEnd) && sameAsAbove(rowFirst)) {
              visit.sameRow();
              skipBelow = rowEnd;
              if (rowEnd - group < 64) {
                // The row's words are past; bit 0, clear now, stands for
                // the one that the loop's step clears.
                ahead = (ahead & ~std::uint64_t{0} << (rowEnd - group)) | 1;
                continue;
              }
              break;  // the next groups skip the rest
            }
          }
        }
        const int base = static_cast<int>(word - rowFirst) * 64;
        std::uint64_t bits = written[word];  // not 0: the word is touched
        if ((bits & 1) && base && written[word - 1] >> 63) [[unlikely]] {
          bits &= bits + 1;  // the word before sent this run
        }
        while (bits) {
          // Adding the lowest set bit clears the lowest run and carries
          // into the bit past it; nothing is left when the run reaches the
          // word's end.
          const std::uint64_t low = bits & (~bits + 1);
          const std::uint64_t carried = bits + low;
          const int begin = base + lowestBit(low);
          if (carried == 0) {
            visit(begin, runEnd(written + word + 1, base + 64));
            break;
          }
          visit(begin, base + lowestBit(carried));
          bits &= carried;
        }
      }
    }
    visit.endRows(static_cast<int>((end - rowFirst) / words_));
  }

  // The end of a run that reaches column `end`, the end of a word: it goes
  // on through the next words of the row, from `next` on, while they begin
  // with a written pixel.
  int runEnd(const std::uint64_t* next, int end) const noexcept {
    for (; end < width_; ++next, end += 64) {
      if (~*next) return end + lowestBit(~*next);
    }
    return end;
  }

  int width_;
  int height_;
  std::size_t words_;  // words of written bits per row
  // Row-major RGBA, never cleared; none while the written pixels share
  // `colour_` (the bytes are a cache of what the bits and colour say, hence
  // mutable).
  mutable std::unique_ptr<std::uint8_t[]> pixels_;
  Color colour_;
  bool hasColour_ = false;                    // whether `colour_` is that of a write
  std::unique_ptr<std::uint64_t[]> written_;  // bit x % 64 of word x / 64 of a row: x was written
  std::unique_ptr<std::uint64_t[]> touched_;  // bit w: word w of `written_` is in use
};

}  // namespace raster
