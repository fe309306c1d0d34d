#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// How often each symbol of the two deflate alphabets (RFC 1951) stands in a
// stream: literals, end of block and lengths; distances.
struct DeflateSymbols {
  std::array<std::uint64_t, 286> litLen{};
  std::array<std::uint64_t, 30> distance{};
};

// Reads the Huffman-coded blocks of a zlib stream (RFC 1950) and counts
// their symbols, adding to `counts`. Knows dynamic blocks alone, which is
// what our encoder writes; false with a reason in `error` for anything else.
bool countDeflateSymbols(std::string_view zlib, DeflateSymbols& counts, std::string& error);

}  // namespace testing_support
