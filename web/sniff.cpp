/*
 * Guesses a body's media type from at most its first 512 bytes. HTML tags and the XML opening are
 * looked for after leading whitespace, while the signature tables and the MP4 box check read from
 * the very first byte, so a PNG behind a space is not taken for a PNG. The first match wins, which
 * makes the order of the checks part of the result. With no match, control bytes decide between
 * binary and text. The results are views of string literals and outlive the body.
 */
#include "web/sniff.hpp"

#include <cstddef>
#include <cstdint>

namespace web {
namespace {

constexpr std::size_t kSniffLen = 512;

// Vertical tab (0x0B) is not in this set: it ends the skipping, and looksBinary counts it as
// binary.
constexpr bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A tag name compared case-insensitively, then a space or ">".
bool matchesHtml(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator, so data ending right after the tag does not match. The
  // terminator also keeps "<B" from matching "<BODY>".
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = tag[i];
    unsigned char got = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48), so letters in kHtmlTags must be
    // upper-case. Other characters are compared as they are: the mask would turn the '1' of "<H1"
    // (0x31) into 0x11.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  const char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Only the data is masked, so a pattern byte must be 0 where its mask is 0, or the signature could
// never match. Masked-out bytes may be anything but must be present.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(std::uint8_t(data[i]));
  };
  // The box size is big-endian: 00 00 00 18 is 24. Going through uint8_t first keeps bytes from
  // 0x80 up from being sign-extended.
  const std::size_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie in the bytes at hand, which detectContentType has cut to 512, so a
  // longer box is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A 24-byte box has its brands at 8, 16 and 20 tried. As boxSize is a multiple of 4 and within
  // data, three bytes can be read at each step. Sizes 0, 4 and 8 never enter the loop.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes from
// 0x7F up. Empty data is not binary.
bool looksBinary(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return true;
    }
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// The signatures in the order they are tried, split in runs because the MP4
// box check sits among them.
constexpr Exact kDocuments[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};

// The sv suffix keeps the zero bytes; a plain literal converted to string_view would end at the
// first one. The masked-out tail makes these entries need four bytes of data.
constexpr Masked kBoms[] = {
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

// The literals are split before "AIFF" and "AVI " because 'A' is a hexadecimal digit and would be
// read as part of the \x00 before it.
constexpr Masked kImagesAndSounds[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    {".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

constexpr Masked kFontsAndArchives[] = {
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
    // 34 bytes of anything, then "LP".
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    // RAR 1.5 to 4 and RAR 5, as RAR Labs defines them.
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
};

// Checked at compile time because matchesMasked indexes the mask by the pattern's length. A new
// table belongs in the static_assert below.
template <std::size_t N>
constexpr bool wellFormed(const Masked (&table)[N]) {
  for (const Masked& sig : table) {
    if (sig.pattern.size() != sig.mask.size()) return false;
  }
  return true;
}
static_assert(wellFormed(kBoms) && wellFormed(kImagesAndSounds) && wellFormed(kFontsAndArchives));

// An empty result means no match, so a table entry must not have an empty type.
template <std::size_t N>
std::string_view firstMasked(std::string_view data, const Masked (&table)[N]) {
  for (const Masked& sig : table) {
    if (matchesMasked(data, sig.pattern, sig.mask)) return sig.type;
  }
  return {};
}

}  // namespace

std::string_view detectContentType(std::string_view data) noexcept {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(data[firstNonWs])) ++firstNonWs;
  // For an empty or all-whitespace body this is empty, which ends as text/plain unless a signature
  // matches.
  const std::string_view text = data.substr(firstNonWs);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Exact& sig : kDocuments) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  if (auto t = firstMasked(data, kBoms); !t.empty()) return t;
  if (auto t = firstMasked(data, kImagesAndSounds); !t.empty()) return t;
  if (isMp4(data)) return "video/mp4";
  if (auto t = firstMasked(data, kFontsAndArchives); !t.empty()) return t;
  if (!looksBinary(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace web
