// Content-Type sniffing by the WHATWG MIME Sniffing rules for an unknown type.

#include <gtest/gtest.h>

#include <string>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"
#include "web/sniff.hpp"

namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* what;
  // A std::string, so that it can hold NUL bytes. Rows containing them need the s suffix, which
  // takes the literal's full length; without it the conversion from a character pointer would stop
  // at the first NUL.
  std::string data;
  const char* type;
};

// Rows come in pairs where a rule has an edge. HTML and XML marks are found after leading
// whitespace, but "%PDF-" must be at the very start. "<p" and "<htmlx>" stay text because a tag
// name has to be followed by a space or '>'. Data that matches no signature is text unless a
// binary control byte is seen.
TEST(DetectContentType, OneRowPerSignatureFamily) {
  // Some literals are split because a hex escape takes in as many hex digits as follow: "\x10AIFF"
  // would swallow the A. In the mp4 rows the first four bytes give the box size: 0x18 is 24, the
  // length of the data, while 0x40 claims 64 bytes where 16 exist, so that row falls back to
  // binary. With 512 letters the control byte sits at index 512 and is not looked at; with 511 it
  // is the last byte examined.
  const SniffCase cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype after whitespace", "\n          <!doctype html>", "text/html; charset=utf-8"},
      {"html tag any case", "<HtMl><b>", "text/html; charset=utf-8"},
      {"tag needs space or >", "<htmlx>", "text/plain; charset=utf-8"},
      {"tag cut short", "<p", "text/plain; charset=utf-8"},
      {"every tag", "\t<body >", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"br", "<br>", "text/html; charset=utf-8"},
      {"xml after whitespace", " \r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf only at start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87", "GIF87a", "image/gif"},
      {"gif89", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"basic audio", ".snd\x00\x00"s, "audio/basic"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 brand after version",
       "\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00mp41"s,
       "video/mp4"},
      {"ftyp box too long for data",
       "\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"eot", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"otf", "OTTO\x00\x0A"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"plain text", "Ciao, mondo!\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "perch\xC3\xA9 no", "text/plain; charset=utf-8"},
      {"form feed and escape are text", "a\x0C\x1B", "text/plain; charset=utf-8"},
      {"nul is binary", "a\x00"s, "application/octet-stream"},
      {"vertical tab is binary", "a\x0B", "application/octet-stream"},
      {"0x1F is binary", "a\x1F", "application/octet-stream"},
      {"binary past 512 bytes is not seen", std::string(512, 'a') + '\x01',
       "text/plain; charset=utf-8"},
      {"binary within 512 bytes", std::string(511, 'a') + '\x01', "application/octet-stream"},
      {"whitespace only", " \t\r\n", "text/plain; charset=utf-8"},
  };
  for (const SniffCase& c : cases) {
    // Names the row by its label, as the data itself is often unprintable.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(web::detectContentType(c.data), c.type);
  }
}

// Over the wire: the sniffed type goes out unless the handler chose one, and
// an empty body goes out with none.
TEST(SniffedResponses, ContentTypeFollowsTheBody) {
  const web::Router router = webtest::testRouter();
  // Built from the router, which is declared before it and so outlives it.
  webtest::TestServer server(router);
  const auto send = [&](const std::string& target) {
    return webtest::roundTrip(server.port(), webtest::get(target));
  };
  EXPECT_EQ(send("/page").header("Content-Type"), "text/html; charset=utf-8");
  // The query spells the body's bytes in hex: the eight-byte PNG signature and two zero bytes, ten
  // in all. The type must come from these bytes, as the path says nothing of an image.
  EXPECT_EQ(send("/sniff?hex=89504E470D0A1A0A0000").header("Content-Type"), "image/png");
  // A single NUL matches no signature and is not text, so the binary fallback goes out.
  EXPECT_EQ(send("/sniff?hex=00").header("Content-Type"), "application/octet-stream");
  // The handler's own choice must survive: sniffing fills in a missing type and does not replace
  // one.
  EXPECT_EQ(send("/typed").header("Content-Type"), "text/css");

  // Kept as a whole, since the status and two headers of the same answer are checked.
  const webtest::Response empty = send("/empty");
  EXPECT_EQ(empty.status, 200);
  // The detector answers "text/plain; charset=utf-8" for empty data, as the table above shows. The
  // missing header therefore proves that an empty body is not given the detector's answer.
  EXPECT_FALSE(empty.has("Content-Type"));
  EXPECT_EQ(empty.header("Content-Length"), "0");
}

}  // namespace
