#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace raster {

// Writes one zlib stream for data that is mostly long runs of zero bytes and
// runs of one repeated pixel, as our pictures' scanlines are. A run of zeros
// becomes matches at distance 1 (after one literal zero when it follows a
// non-zero byte), so it costs neither scanning nor hashing: only its length
// is recorded. A run of one pixel becomes matches at the distance of one
// pixel. Other bytes are literals.
//
// Each token is an index into a table of ready-made codes, counted as it
// comes; once all are in, one dynamic Huffman block is fitted to the counts
// and each token is written with one look-up. The commonest sequence in a
// drawing, a gap of zeros and then the 0xFF of an opaque pixel's alpha, is a
// single token. The Adler-32 needs only the non-zero bytes and their
// offsets: zero runs add nothing to it and repeated pixels add in closed form.
//
// The stream is standard: header 78 9C (deflate, 32 KiB window, default
// level), one final dynamic block, Adler-32.
class SparseDeflater {
 public:
  // `period` is the size of the unit that addRepeats copies, 3 to 258 bytes.
  explicit SparseDeflater(int period);

  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept {
    pendingZeros_ += n;
    size_ += n;
  }

  // Appends one byte that is not zero.
  void addNonZero(std::uint8_t b) {
    if (b == 0xFF && !lastWasZero_ && pendingZeros_ <= kMaxGap && tokens_.size < tokens_.capacity)
        [[likely]] {
      const std::uint32_t t = kGapThenFF + static_cast<std::uint32_t>(pendingZeros_);
      tokens_.data[tokens_.size++] = t;
      ++tokenFreq_[t];
      pendingZeros_ = 0;
    } else {
      addNonZeroToken(b);
    }
    adlerSum_ += b;
    adlerWeighted_ += size_ % kAdlerBase * b;  // far too little to pass 2^64 (see below)
    ++size_;
  }

  // Appends bytes to the data; they may contain zeros.
  void addBytes(const std::uint8_t* bytes, std::size_t n);

  // Appends `count` more copies of `unit`, `period` bytes which must be the
  // last `period` bytes of the data.
  void addRepeats(const std::uint8_t* unit, std::uint64_t count) {
    const std::uint64_t length = count * static_cast<std::uint64_t>(period_);
    if (!pendingZeros_ && count && count <= kMaxMatchLength && length <= kMaxMatchLength &&
        tokens_.size < tokens_.capacity) [[likely]] {
      // One match; count and pairs stay small, as addAdlerOfRepeats needs.
      const auto t = kRepeat + static_cast<std::uint32_t>(length);
      tokens_.data[tokens_.size++] = t;
      ++tokenFreq_[t];
      addAdlerOfRepeats(unit, count, count * (count - 1) / 2);
      size_ += length;
      lastWasZero_ = unit[period_ - 1] == 0;
    } else {
      addLongRepeats(unit, count);
    }
  }

  // Appends the whole zlib stream to `out`. Call once.
  void finish(std::string& out);

  static constexpr std::uint32_t kAdlerBase = 65521;

 private:
  // Token values: a literal byte; kZeroRun + n for a match of n zeros at
  // distance 1; kRepeat + n for a match of n bytes at distance `period`;
  // kGapThenFF + n for n zeros then 0xFF, after a non-zero byte; or, with
  // kLong set, a run too long for one match, its length in the low bits and
  // kLongRepeat telling a repeat from zeros.
  static constexpr std::uint32_t kZeroRun = 256;
  static constexpr std::uint32_t kRepeat = kZeroRun + 259;
  static constexpr std::uint32_t kGapThenFF = kRepeat + 259;
  static constexpr std::uint64_t kMaxMatchLength = 258;
  static constexpr std::uint64_t kMaxGap = kMaxMatchLength + 1;  // a literal zero and a match
  // The Adler-32 sums are reduced once they pass this: no single addition
  // brings them anywhere near 2^64 from here.
  static constexpr std::uint64_t kAdlerLazyLimit = std::uint64_t{1} << 60;
  static constexpr std::size_t kTokenKinds = kGapThenFF + kMaxGap + 1;
  static constexpr std::uint32_t kLong = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kLongRepeat = std::uint32_t{1} << 30;

  struct Tokens {
    std::unique_ptr<std::uint32_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  // Room for `n` more tokens; returns the end of the tokens.
  std::uint32_t* reserve(std::size_t n) {
    if (tokens_.capacity - tokens_.size < n) grow(n);
    return tokens_.data.get() + tokens_.size;
  }
  void grow(std::size_t n);
  // Tokens enough for the zeros pending now and one more byte.
  std::size_t flushTokens() const noexcept;
  // Sends the pending zeros and then the non-zero byte `b` to `out`, which
  // has room for flushTokens(); returns the new end.
  std::uint32_t* putNonZero(std::uint32_t* out, std::uint8_t b);
  void addNonZeroToken(std::uint8_t b);
  // Sends the pending zeros to `out`, which has room for flushTokens();
  // returns the new end.
  std::uint32_t* flushZeros(std::uint32_t* out);
  // Sends a run of `length` >= 3 bytes copied from distance 1 or `period`.
  std::uint32_t* addRun(std::uint32_t* out, std::uint64_t length, bool repeat);
  void reduceAdler() noexcept;
  void addLongRepeats(const std::uint8_t* unit, std::uint64_t count);

  // Copy k of the unit (0-based) starts at offset size_ + k * period; over
  // `count` copies the offsets of one unit byte add up to count * (its offset
  // in the first copy) + period * `pairs`, where pairs = count (count - 1) / 2.
  // With count and pairs below kAdlerBase, every term stays under 2^51.
  void addAdlerOfRepeats(const std::uint8_t* unit, std::uint64_t count,
                         std::uint64_t pairs) noexcept {
    std::uint64_t unitSum = 0, unitWeighted = 0;
    for (int c = 0; c < period_; ++c) {
      unitSum += unit[c];
      unitWeighted += static_cast<std::uint64_t>(c) * unit[c];
    }
    unitWeighted += size_ % kAdlerBase * unitSum;
    adlerSum_ += count * unitSum;
    adlerWeighted_ += count * unitWeighted + static_cast<std::uint64_t>(period_) * unitSum * pairs;
    if ((adlerSum_ | adlerWeighted_) > kAdlerLazyLimit) reduceAdler();
  }

  int period_;
  Tokens tokens_;
  std::array<std::uint64_t, kTokenKinds> tokenFreq_{};
  std::uint64_t size_ = 0;  // bytes of data so far
  std::uint64_t pendingZeros_ = 0;
  bool lastWasZero_ = false;  // whether a distance-1 match can copy a zero
  // Adler-32 from the non-zero bytes x at offsets i: their sum, and the sum
  // of i * x; both reduced modulo kAdlerBase once they pass 2^60. addNonZero
  // does not check: from there it would take nearly 2^40 calls, and their
  // tokens, to reach 2^64.
  std::uint64_t adlerSum_ = 0;
  std::uint64_t adlerWeighted_ = 0;
};

}  // namespace raster

namespace raster {

struct DrawingCode;

// Writes one zlib stream whose data is zeros and the four bytes 00 00 00 FF
// of opaque black pixels, as the rows of a picture drawn in black on a
// transparent canvas are. Its Huffman code is fitted in advance to such
// pictures, so nothing is gathered or counted: each gap and each run of
// pixels is written at once, as the ready-made codes of a gap of zeros and
// 0xFF, and of copies of a pixel at distance 4.
//
// The stream is standard: header 78 9C, one final dynamic block whose code
// lengths are the same for every picture, Adler-32 (taken as SparseDeflater
// takes it).
class DrawingDeflater {
 public:
  // Appends the zlib header and the block's header to `out`, where the
  // stream will go.
  explicit DrawingDeflater(std::string& out);

  // Appends `n` zero bytes to the data.
  void addZeros(std::uint64_t n) noexcept { pendingZeros_ += n; }

  // Appends the byte 0xFF.
  void addFF() {
    const std::uint64_t gap = pendingZeros_;
    if (gap <= kMaxGap && limit_ - at_ >= kCodeBytes) [[likely]] {
      put(gapThenFF_[gap]);
      pendingZeros_ = 0;
      size_ += gap;
      adlerSum_ += 0xFF;
      adlerWeighted_ += size_ % SparseDeflater::kAdlerBase * 0xFF;  // see SparseDeflater
      ++size_;
    } else {
      addFFAfterLongGap();
    }
  }

  // Appends `n` >= 1 opaque black pixels, 00 00 00 FF each: the same as
  // three zeros, 0xFF and n - 1 copies, in one go.
  void addBlackPixels(std::uint64_t n) {
    const std::uint64_t gap = pendingZeros_ + 3;
    if (gap <= kMaxGap && n - 1 <= kMaxMatchLength / 4 && limit_ - at_ >= 2 * kCodeBytes)
        [[likely]] {
      put(gapThenFF_[gap]);
      if (n > 1) put(pixelMatch_[4 * (n - 1)]);
      // The n bytes 0xFF sit 4 apart from offset size_ + gap on; n is small.
      const std::uint64_t first = (size_ + gap) % SparseDeflater::kAdlerBase;
      adlerSum_ += n * 0xFF;  // far too little to pass 2^64, as in addFF
      adlerWeighted_ += 0xFF * (n * first + 2 * n * (n - 1));
      if (adlerWeighted_ > kAdlerLazyLimit) reduceAdler();
      pendingZeros_ = 0;
      size_ += gap + 1 + 4 * (n - 1);
    } else {
      addZeros(3);
      addFF();
      addBlackRepeats(n - 1);
    }
  }

  // Appends `count` more copies of 00 00 00 FF, which must end the data.
  void addBlackRepeats(std::uint64_t count) {
    if (count && count <= kMaxMatchLength / 4 && limit_ - at_ >= kCodeBytes) [[likely]] {
      put(pixelMatch_[4 * count]);
      // As in SparseDeflater::addAdlerOfRepeats, with the unit's sum 255 and
      // its bytes' offsets 3 past the first copy's.
      adlerSum_ += count * 0xFF;
      adlerWeighted_ += count * ((size_ % SparseDeflater::kAdlerBase + 3) * 0xFF) +
                        4 * 0xFF * (count * (count - 1) / 2);
      if (adlerWeighted_ > kAdlerLazyLimit) reduceAdler();
      size_ += 4 * count;
    } else {
      addManyBlackRepeats(count);
    }
  }

  // Ends the stream. Call once.
  void finish();

 private:
  static constexpr std::uint64_t kMaxMatchLength = 258;
  static constexpr std::uint64_t kMaxGap = kMaxMatchLength + 1;
  static constexpr std::ptrdiff_t kCodeBytes = 8;  // a code, and the writer's slack
  static constexpr std::uint64_t kAdlerLazyLimit = std::uint64_t{1} << 60;

  // Sends a code: its bits, with their number in the top byte. It stores a
  // whole word at `at_`, so it needs kCodeBytes of room there.
  void put(std::uint64_t code) noexcept {
    const int count = static_cast<int>(code >> 56);
    std::uint64_t acc = acc_ | (code & ((std::uint64_t{1} << 56) - 1)) << used_;
    const int used = used_ + count;
    std::memcpy(at_, &acc, 8);  // little-endian only: see the constructor
    at_ += used >> 3;
    acc_ = acc >> (used & ~7);
    used_ = used & 7;
  }
  void addFFAfterLongGap();
  void addManyBlackRepeats(std::uint64_t count);
  void reduceAdler() noexcept;
  // Room for `bytes` more bytes past the writer, and its slack.
  void reserve(std::size_t bytes);
  // Sends a run of `length` >= 3 bytes copied by matches whose codes are
  // `codes`, indexed by match length.
  void putMatches(std::uint64_t length, const std::uint64_t* codes);
  // The same for zeros at distance 1, faster for long runs, in the room that
  // zeroMatchRoom() tells.
  void putZeroMatches(std::uint64_t length) noexcept;
  // `count` longest matches of zeros, in that room too.
  void putLongestZeros(std::uint64_t count) noexcept;
  std::size_t zeroMatchRoom(std::uint64_t length) const noexcept;

  std::string& out_;
  unsigned char* at_;     // where the writer is in out_
  unsigned char* limit_;  // the end of out_
  std::uint64_t acc_ = 0;
  int used_ = 0;
  const DrawingCode* code_;          // every code, and the block header
  const std::uint64_t* gapThenFF_;   // codes of n zeros then 0xFF
  const std::uint64_t* pixelMatch_;  // codes of n bytes copied from 4 back
  std::uint64_t size_ = 0;           // bytes of data before the pending zeros
  std::uint64_t pendingZeros_ = 0;
  std::uint64_t adlerSum_ = 0;  // as in SparseDeflater
  std::uint64_t adlerWeighted_ = 0;
};

}  // namespace raster
