#pragma once

#include <string>

#include "raster/canvas.hpp"

namespace raster {

// Appends the canvas to `out` as a PNG stream: signature, IHDR, IDAT chunks
// of 32768 bytes (the last one shorter), IEND and nothing else. Colour type 6
// (RGBA, straight alpha) unless every pixel is opaque, then colour type 2
// (RGB). Bit depth 8, no interlacing, every row unfiltered.
//
// Its time grows with the written pixels of the canvas, not with its area:
// only they are visited. A picture drawn in opaque black on transparent, as
// this program's are, is written with a Huffman code fitted in advance to
// such drawings; any other canvas with one fitted to its own data.
void encodePng(const Canvas& canvas, std::string& out);

// The same picture through zlib's deflate at its default level: slower, kept
// as the plain reference to check the fast encoder against. Both decode to
// the same pixels, for any canvas.
void encodePngWithZlib(const Canvas& canvas, std::string& out);

}  // namespace raster
