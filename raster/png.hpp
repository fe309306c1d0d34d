#pragma once

#include <string>

#include "raster/canvas.hpp"

namespace raster {

// Appends the canvas to `out` as a PNG stream: signature, IHDR, IDAT chunks
// of 32768 bytes (the last one shorter), IEND and nothing else. Throws
// std::bad_alloc when memory runs out, and std::runtime_error when zlib
// fails otherwise; `out` then holds an unfinished stream. Colour type 6
// (RGBA, straight alpha) unless every pixel is opaque, then colour type 2
// (RGB). Bit depth 8, no interlacing.
//
// A picture drawn in opaque black on transparent, as this program's are,
// goes through a deflater with a Huffman code fitted in advance to such
// drawings, each row unfiltered or, where it is written as the row above,
// under the Up filter; in a time that grows with its written pixels, not
// with its area. Any other canvas gives what encodePngWithZlib
// gives.
void encodePng(const Canvas& canvas, std::string& out);

// Any canvas through zlib's deflate at its default level, each row with the
// filter that the usual guess picks for it (see png.cpp). Slower; for a
// drawing, the plain reference to check the fast path against. Both decode
// to the same pixels, for any canvas.
void encodePngWithZlib(const Canvas& canvas, std::string& out);

}  // namespace raster
