/*
 * Builds the header of a dynamic block and gathers code bits into bytes. The header joins the two
 * tables of code lengths, shortens them to run symbols, makes a second Huffman code for those
 * symbols and returns the pieces in sending order. The writer owns a buffer filled through a
 * cursor; growing moves that buffer, so a cursor copied out earlier must be taken again
 * afterwards.
 */
#include "raster/deflate_format.hpp"

namespace raster::deflate_format {
namespace {

struct CodeLengthSymbol {
  std::uint8_t symbol;
  std::uint8_t extraBits;
  std::uint8_t extra;
};

// The code lengths as the code length alphabet sends them: 16 repeats the
// previous length 3-6 times, 17 and 18 give 3-10 and 11-138 zeros.
std::vector<CodeLengthSymbol> runLengths(const std::uint8_t* lengths, int n) {
  std::vector<CodeLengthSymbol> out;
  for (int i = 0; i < n;) {
    const std::uint8_t len = lengths[i];
    int run = 1;
    while (i + run < n && lengths[i + run] == len) ++run;
    i += run;
    if (len == 0) {
      // A run of 140 zeros goes out as symbol 18 with extra 127, for 138 of them, and the 2 left
      // over as plain zeros in the last loop.
      for (; run >= 11; run -= std::min(run, 138)) {
        out.push_back({18, 7, static_cast<std::uint8_t>(std::min(run, 138) - 11)});
      }
      if (run >= 3) {
        out.push_back({17, 3, static_cast<std::uint8_t>(run - 3)});
        run = 0;
      }
    } else {
      out.push_back({len, 0, 0});
      // The first length is sent as itself, since 16 needs one to repeat. Nine 5s become a 5, a 16
      // for six more, and two plain 5s.
      for (--run; run >= 3; run -= std::min(run, 6)) {
        out.push_back({16, 2, static_cast<std::uint8_t>(std::min(run, 6) - 3)});
      }
    }
    for (; run > 0; --run) out.push_back({len, 0, 0});
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> dynamicBlockHeader(
    const std::array<std::uint8_t, kLiteralCodes>& litLen,
    const std::array<std::uint8_t, kDistanceCodes>& distLen) {
  // Relies on a non-zero length at 256 or above, as a coded end of block gives; hlit - 257 is then
  // not negative.
  int hlit = kLiteralCodes;
  while (litLen[hlit - 1] == 0) --hlit;
  int hdist = kDistanceCodes;
  while (hdist > 1 && distLen[hdist - 1] == 0) --hdist;
  std::array<std::uint8_t, kLiteralCodes + kDistanceCodes> allLengths{};
  std::copy_n(litLen.begin(), hlit, allLengths.begin());
  std::copy_n(distLen.begin(), hdist, allLengths.begin() + hlit);
  // Both tables form one sequence, so a run may cross from literal lengths into distance lengths.
  const std::vector<CodeLengthSymbol> lengths = runLengths(allLengths.data(), hlit + hdist);
  std::array<std::uint64_t, 19> clFreq{};
  for (const auto& l : lengths) ++clFreq[l.symbol];
  const auto clLen = huffmanLengths(clFreq, kMaxCodeLengthBits);
  const auto clCode = canonicalCodes(clLen);
  // Some length sent is non-zero, and symbols 1 to 15 all come after the first four in the order,
  // so hclen is at least 5 and hclen - 4 fits its field.
  int hclen = 19;
  while (clLen[kCodeLengthOrder[hclen - 1]] == 0) --hclen;

  std::vector<std::uint64_t> pieces = {code(1, 1),  // final block
                                       code(2, 2),  // dynamic Huffman codes
                                       code(std::uint64_t(hlit - 257), 5),
                                       code(std::uint64_t(hdist - 1), 5),
                                       code(std::uint64_t(hclen - 4), 4)};
  for (int i = 0; i < hclen; ++i) pieces.push_back(code(clLen[kCodeLengthOrder[i]], 3));
  for (const auto& l : lengths) {
    pieces.push_back(append(code(clCode[l.symbol], clLen[l.symbol]), code(l.extra, l.extraBits)));
  }
  return pieces;
}

BitWriter::BitWriter(std::size_t room)
    : bytes_(std::make_unique_for_overwrite<unsigned char[]>(room + kWriteRoom)) {
  cursor_.at = bytes_.get();
  limit_ = bytes_.get() + room + kWriteRoom;
}

void BitWriter::grow(std::size_t bytes) {
  const auto used = static_cast<std::size_t>(cursor_.at - bytes_.get());
  // Doubling keeps repeated growth cheap; the second operand covers a request larger than that.
  const std::size_t size =
      std::max(2 * static_cast<std::size_t>(limit_ - bytes_.get()), used + bytes);
  auto grown = std::make_unique_for_overwrite<unsigned char[]>(size);
  // Bytes from the cursor on are stored again by the next write, from the
  // bits the cursor keeps.
  std::memcpy(grown.get(), bytes_.get(), used);
  bytes_ = std::move(grown);
  cursor_.at = bytes_.get() + used;
  limit_ = bytes_.get() + size;
}

std::string_view BitWriter::finish(std::string_view tail) {
  // The last partial byte, without its marker; the last write made room for it.
  if (cursor_.used) {
    *cursor_.at++ = static_cast<unsigned char>(cursor_.acc ^ std::uint64_t{1} << cursor_.used);
  }
  cursor_ = BitCursor{cursor_.at};  // byte-aligned, nothing kept
  reserve(tail.size());
  if (!tail.empty()) std::memcpy(cursor_.at, tail.data(), tail.size());
  cursor_.at += tail.size();
  // Taken last, because reserve() may have moved the bytes.
  return {reinterpret_cast<const char*>(bytes_.get()),
          static_cast<std::size_t>(cursor_.at - bytes_.get())};
}

}  // namespace raster::deflate_format
