#pragma once

#include <string>

#include "raster/canvas.hpp"

namespace raster {

// Appends the canvas to `out` as a PNG stream: signature, IHDR, IDAT chunks
// of 32768 bytes (the last one shorter), IEND and nothing else. Colour type 6
// (RGBA, straight alpha) unless every pixel is opaque, then colour type 2
// (RGB). Bit depth 8, no interlacing, every row unfiltered.
//
// Its time grows with the drawn spans of the canvas, not with its area: blank
// rows and the blank stretches of drawn rows are never read.
void encodePng(const Canvas& canvas, std::string& out);

// The same picture through zlib's deflate at its default level: slower, kept
// as the plain reference to check the fast encoder against. Both decode to
// the same pixels, for any canvas.
void encodePngWithZlib(const Canvas& canvas, std::string& out);

}  // namespace raster
