/*
 * Decodes a PNG held in memory in two passes over the same bytes: a walk over the chunk headers
 * that records their types, then libpng, which verifies checksums and fills the RGBA rows. A
 * Source carries the read position and the caller's error string to the libpng callbacks. A libpng
 * failure jumps from onError back to the setjmp in decodePng, which frees the decoder and returns
 * false.
 */
#include "tests/support/png_decode.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace testing_support {
namespace {

struct Source {
  std::string_view bytes;
  std::size_t at = 0;
  std::string* error = nullptr;
  std::vector<png_bytep> rows;  // kept here, in memory, across setjmp
};

void readBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // The position never passes the end, so the subtraction cannot wrap; png_error does not return,
  // so a short read copies nothing.
  if (src->bytes.size() - src->at < length) png_error(png, "unexpected end of stream");
  std::memcpy(data, src->bytes.data() + src->at, length);
  src->at += length;
}

void onError(png_structp png, png_const_charp message) {
  auto* src = static_cast<Source*>(png_get_error_ptr(png));
  *src->error = message;
  // libpng requires that an error handler never return to it.
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// PNG stores numbers big-endian: bytes 00 00 01 02 give 258.
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The chunk types in order, without trusting libpng to report them all.
bool listChunks(std::string_view bytes, std::vector<std::string>& chunks, std::string& error) {
  std::size_t at = 8;
  while (at < bytes.size()) {
    // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each. An IHDR with 13
    // bytes of data at offset 8 puts the next chunk at 33.
    if (bytes.size() - at < 12) {
      error = "truncated chunk header";
      return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::uint32_t length = be32(p);
    if (bytes.size() - at - 12 < length) {
      error = "chunk runs past the end";
      return false;
    }
    chunks.emplace_back(bytes.substr(at + 4, 4));
    at += 12 + std::size_t(length);
  }
  return true;
}

}  // namespace

bool decodePng(std::string_view bytes, DecodedPng& out, std::string& error) {
  out = DecodedPng{};
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    error = "no PNG signature";
    return false;
  }
  if (!listChunks(bytes, out.chunks, error)) return false;

  Source src{bytes, 0, &error, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, onError, onWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, readBytes);
  // Be strict: a bad checksum anywhere is a fault of the encoder.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  out.width = int(png_get_image_width(png, info));
  out.height = int(png_get_image_height(png, info));
  out.bitDepth = png_get_bit_depth(png, info);
  out.colorType = png_get_color_type(png, info);
  out.interlace = png_get_interlace_type(png, info);
  if (out.bitDepth != 8 ||
      (out.colorType != PNG_COLOR_TYPE_RGBA && out.colorType != PNG_COLOR_TYPE_RGB)) {
    error = "not 8-bit RGB or RGBA";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Must come before png_read_update_info, which settles the row layout; the buffer below counts
  // on 4 bytes a pixel.
  if (out.colorType == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  out.rgba.assign(std::size_t(out.width) * out.height * 4, 0);
  // The row pointers lead into rgba, which must not be resized until the image is read.
  src.rows.resize(out.height);
  for (int y = 0; y < out.height; ++y)
    src.rows[y] = out.rgba.data() + std::size_t(y) * out.width * 4;
  png_read_image(png, src.rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  // listChunks accepts chunk-shaped bytes after IEND, while libpng stops reading there, so this
  // comparison is what catches them.
  if (src.at != bytes.size()) {
    error = "bytes after IEND";
    return false;
  }
  return true;
}

}  // namespace testing_support
