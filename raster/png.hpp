#pragma once

#include <string>

#include "raster/canvas.hpp"

namespace raster {

// Appends the canvas to `out` as a PNG stream: signature, IHDR, IDAT chunks,
// IEND and nothing else. Colour type 6 (RGBA, straight alpha) unless every
// pixel is opaque, then colour type 2 (RGB). Bit depth 8, no interlacing.
void encodePng(const Canvas& canvas, std::string& out);

// The same picture through zlib's deflate at its default level: slower, kept
// as the plain reference to check the fast encoder against.
void encodePngWithZlib(const Canvas& canvas, std::string& out);

}  // namespace raster
