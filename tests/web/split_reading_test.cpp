// The head parser and the body decoder fed every case at every split point:
// whole, one byte at a time, and in two pieces split at each byte. The
// verdict, what was read and how much was consumed must not depend on the
// split, and a line end that cannot be read is refused with the byte that
// shows it, not later.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/body_decoder.hpp"
#include "web/form.hpp"
#include "web/limits.hpp"
#include "web/request_head.hpp"
#include "web/request_impl.hpp"

namespace {

using web::BodyDecoder;
using web::BodyFraming;
using web::HeadFacts;
using web::HeadResult;
using web::Refusal;
using web::RequestHeadParser;

// The ways a case is cut: each is the sizes of its pieces.
std::vector<std::vector<std::size_t>> splits(std::size_t n) {
  // For n bytes, n + 1 ways come back when n is at least 1: with n = 3 they are {3}, {1, 1, 1},
  // {1, 2} and {2, 1}. The sizes in each way add up to n, so a feeder that walks through them
  // hands over the whole input once.
  std::vector<std::vector<std::size_t>> out;
  out.push_back({n});
  out.emplace_back(n, 1);
  for (std::size_t i = 1; i < n; ++i) out.push_back({i, n - i});
  return out;
}

// Names a split for a failure message by the number of its pieces. An input of two bytes cut into
// {1, 1} is therefore called "split at 1", both times it comes up.
std::string describe(const std::vector<std::size_t>& pieces) {
  if (pieces.size() == 1) return "whole";
  if (pieces.size() > 2) return "one byte at a time";
  return "split at " + std::to_string(pieces.front());
}

// What a reader has been fed when its verdict comes: every piece up to the
// first that holds the deciding byte.
std::size_t fedUntilDecided(const std::vector<std::size_t>& pieces, std::size_t decided) {
  // With pieces {5, 10} and a verdict due at byte 8 the sum goes 5, 15 and stops, so 15 is
  // expected; {10, 5} gives 10, and single bytes give exactly 8. The byte-at-a-time split thus
  // pins the deciding byte from both sides.
  std::size_t fed = 0;
  for (const std::size_t piece : pieces) {
    fed += piece;
    if (fed >= decided) break;
  }
  return fed;
}

// ---------------------------------------------------------------------------
// Request heads.

struct HeadOutcome {
  // Stays NeedMore with fed at 0 when the input runs out without a verdict. The strings are filled
  // for Done alone, while facts is handed to the parser directly.
  HeadResult::Kind kind = HeadResult::Kind::NeedMore;
  int status = 0;
  Refusal why{};
  std::size_t fed = 0;       // bytes given when the verdict came
  std::size_t consumed = 0;  // of the whole input, leading empty lines included
  std::string method, target, path, host, other;
  HeadFacts facts;
};

// Feeds `input` in `pieces` as a connection would: the unparsed input is
// handed over after each piece, and what the parser consumed is dropped.
HeadOutcome feedHead(std::string_view input, const std::vector<std::size_t>& pieces) {
  // One parser, one request and one set of facts serve all the pieces, since a head can be spread
  // over many calls.
  RequestHeadParser parser;
  web::Request request;
  web::Request::Impl& impl = web::RequestAccess::impl(request);
  HeadOutcome out;
  std::string buffer;
  std::size_t at = 0;
  for (const std::size_t piece : pieces) {
    buffer.append(input.substr(at, piece));
    at += piece;
    // The parser sees the old unparsed bytes again, together with the new ones. Its consumed count
    // is taken off even when it wants more, so leading empty lines it has already taken are
    // counted once and not offered again.
    const HeadResult r = parser.parse(buffer, impl, out.facts);
    out.consumed += r.consumed;
    buffer.erase(0, r.consumed);
    if (r.kind != HeadResult::Kind::NeedMore) {
      out.kind = r.kind;
      out.status = web::answerTo(r.refusal).status;
      out.why = r.refusal;
      // Bytes given, not bytes read: with a body of 3 behind a head of 48, fed whole, this is 51
      // while consumed is 48.
      out.fed = at;
      break;
    }
  }
  // After a refusal the request may be half filled, so its fields are read on Done alone.
  if (out.kind == HeadResult::Kind::Done) {
    out.method = impl.method;
    out.target = impl.target;
    out.path = impl.path;
    out.host = impl.header("host");
    out.other = impl.header("X-Other");
  }
  return out;
}

// One input and the verdict it must give. In a Done case decided is also the length of the head,
// leading empty lines included. Rows leave out trailing members whose defaults hold: HTTP/1.1, no
// body, empty fields and no failed precondition.
struct HeadCase {
  const char* what;
  std::string input;
  HeadResult::Kind kind;
  int status;           // when Refused
  Refusal why;          // when Refused
  std::size_t decided;  // the byte count with which the verdict must come
  const char* host = "";
  const char* other = "";
  BodyFraming framing = BodyFraming::None;
  int version = 11;
  int getFailsWith = 0;  // what the gathered preconditions answer a GET
};

constexpr auto kDone = HeadResult::Kind::Done;
constexpr auto kRefused = HeadResult::Kind::Refused;
constexpr auto kNeedMore = HeadResult::Kind::NeedMore;

// The byte counts tell apart when a refusal may come. A bad line end is refused at the byte that
// shows it: in "GET /a", CR, "b" that is byte 8, the letter after the CR. A byte that cannot stand
// in a method is refused at once. Other faults in the request line wait for its end: "GET /a
// HTTP/1.x" has 15 bytes and is refused at 17. Faults that need all the fields, such as a missing
// Host, wait for the empty line.
std::vector<HeadCase> headCases() {
  // 25 bytes long. Rows built on it count from get.size(), so the plain one is decided at 25 + 11
  // = 36, where 11 is "Host: h" with its line end and the empty line.
  const std::string get = "GET /a%20b?q=1 HTTP/1.1\r\n";
  return {
      {"plain", get + "Host: h\r\n\r\n", kDone, 0, {}, get.size() + 11, "h"},
      {"fields found whatever their case, values without their spaces",
       get + "hOsT:   h:80  \r\nx-other:\tv w\t\r\n\r\n",
       kDone,
       0,
       {},
       get.size() + 33,
       "h:80",
       "v w"},
      {"empty lines before the request line",
       "\r\n\r\n" + get + "Host: h\r\n\r\n",
       kDone,
       0,
       {},
       4 + get.size() + 11,
       "h"},
      {"a second request after the head is left",
       get + "Host: h\r\n\r\nGET / HTTP/1.1\r\n",
       kDone,
       0,
       {},
       get.size() + 11,
       "h"},
      {"a body after the head is left",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       kDone,
       0,
       {},
       48,
       "h",
       "",
       BodyFraming::Length},
      {"chunked",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       kDone,
       0,
       {},
       57,
       "h",
       "",
       BodyFraming::Chunked},
      {"HTTP/1.0 without Host",
       "GET / HTTP/1.0\r\n\r\n",
       kDone,
       0,
       {},
       18,
       "",
       "",
       BodyFraming::None,
       10},
      {"a later HTTP/1 minor version, read as 1.1",
       "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
       kDone,
       0,
       {},
       27,
       "h"},
      {"conditional fields, found whatever their case",
       get + "Host: h\r\nif-none-match: *\r\nIF-MATCH: *\r\n\r\n",
       kDone,
       0,
       {},
       get.size() + 42,
       "h",
       "",
       BodyFraming::None,
       11,
       304},
      {"If-Match with tags",
       get + "Host: h\r\nIf-Match: \"a\", \"b\"\r\n\r\n",
       kDone,
       0,
       {},
       get.size() + 31,
       "h",
       "",
       BodyFraming::None,
       11,
       412},
      {"unfinished head", get + "Host: h\r\nX-Other: v", kNeedMore, 0, {}, 0},
      {"a long method that may still end", std::string(300, 'M'), kNeedMore, 0, {}, 0},
      {"a CR that may still end a line", get + "Host: h\r", kNeedMore, 0, {}, 0},
      {"only empty lines", "\r\n\r\n\r", kNeedMore, 0, {}, 0},
      // Refused as soon as the byte that decides it arrives.
      {"bare LF after the request line", "GET /form HTTP/1.1\nHost: x\n\n", kRefused, 400,
       Refusal::BadLineEnd, 19},
      {"bare LF after a field line", get + "Host: h\n\r\n", kRefused, 400, Refusal::BadLineEnd,
       get.size() + 8},
      {"CR before a letter in a field value", get + "Host: h\r\nFoo: a\rb\r\n\r\n", kRefused, 400,
       Refusal::BadLineEnd, get.size() + 17},
      {"CR before a letter in the target", "GET /a\rb HTTP/1.1\r\n", kRefused, 400,
       Refusal::BadLineEnd, 8},
      {"bare LF alone", "\n", kRefused, 400, Refusal::BadMethod, 1},
      {"CR then a letter before the request line", "\r\nx\rGET", kRefused, 400, Refusal::BadMethod,
       4},
      {"control character in the method", "GE\x01T / HTTP/1.1\r\n", kRefused, 400,
       Refusal::BadMethod, 3},
      {"space first", " GET / HTTP/1.1\r\n", kRefused, 400, Refusal::BadMethod, 1},
      {"field line without a colon", get + "Broken\r\nHost: h\r\n\r\n", kRefused, 400,
       Refusal::BadFieldLine, get.size() + 8},
      {"obs-fold", get + "Host: h\r\n folded\r\n\r\n", kRefused, 400, Refusal::BadFieldLine,
       get.size() + 18},
      {"bad request line", "GET /a HTTP/1.x\r\nHost: h\r\n\r\n", kRefused, 400, Refusal::BadVersion,
       17},
      {"another major version", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", kRefused, 505,
       Refusal::OtherMajorVersion, 17},
      // Refused when the head ends: these depend on every field.
      {"no Host on HTTP/1.1", get + "X-Other: v\r\n\r\n", kRefused, 400, Refusal::NoHost,
       get.size() + 14},
      {"two Hosts", get + "Host: a\r\nHost: b\r\n\r\n", kRefused, 400, Refusal::TooManyHosts,
       get.size() + 20},
      {"unknown expectation", get + "Host: h\r\nExpect: tea\r\n\r\n", kRefused, 417,
       Refusal::UnknownExpectation, get.size() + 24},
      {"two spaces after the method", "GET  /a HTTP/1.1\r\n", kRefused, 400,
       Refusal::BadRequestLine, 18},
      {"a fragment in the target", "GET /a#b HTTP/1.1\r\n", kRefused, 400, Refusal::BadTarget, 19},
      {"a space in Host", get + "Host: h h\r\n\r\n", kRefused, 400, Refusal::BadHost,
       get.size() + 13},
      {"a Content-Length that is not a number", get + "Host: h\r\nContent-Length: 1x\r\n\r\n",
       kRefused, 400, Refusal::BadContentLength, get.size() + 31},
      {"Content-Length with chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       kRefused, 400, Refusal::LengthAndChunked, 75},
      {"chunked before another coding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", kRefused, 400,
       Refusal::BodyLengthUnknown, 62},
      {"a coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kRefused, 501,
       Refusal::UnsupportedCoding, 62},
  };
}

// Each case runs once per split with a new parser, so an input of 36 bytes is parsed 37 times.
TEST(HeadAtEverySplit, VerdictAndFieldsDoNotDependOnTheSplit) {
  for (const HeadCase& c : headCases()) {
    SCOPED_TRACE(c.what);
    for (const auto& pieces : splits(c.input.size())) {
      SCOPED_TRACE(describe(pieces));
      const HeadOutcome out = feedHead(c.input, pieces);
      // A wrong kind ends the whole test here, because the checks below would compare fields that
      // such a verdict never filled.
      ASSERT_EQ(out.kind, c.kind);
      // Without a verdict fed is 0, while fedUntilDecided() gives the size of the first piece for
      // a decided of 0, so the comparison below must be skipped.
      if (c.kind == kNeedMore) continue;
      EXPECT_EQ(out.fed, fedUntilDecided(pieces, c.decided));
      if (c.kind == kRefused) {
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.why, c.why);
        continue;
      }
      // The parser has to stop right after the empty line: in the row with a Content-Length of 3
      // it takes 48 of 51 bytes and leaves "abc".
      EXPECT_EQ(out.consumed, c.decided);
      EXPECT_EQ(out.host, c.host);
      EXPECT_EQ(out.other, c.other);
      EXPECT_EQ(out.facts.framing, c.framing);
      EXPECT_EQ(out.facts.version, c.version);
      // 0 means that no gathered precondition fails. The row with "if-none-match: *" expects 304
      // for a GET, the one with tags in If-Match 412.
      EXPECT_EQ(out.facts.preconditions.failedStatus("GET"), c.getFailsWith);
    }
  }
}

TEST(HeadAtEverySplit, TargetIsSplitIntoPathAndQuery) {
  // The target is an absolute URL. It has to come back as sent, with %20 and the query, while the
  // path loses scheme, host and query and has its %20 decoded to a space.
  const std::string input = "GET http://h/a%20b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const auto& pieces : splits(input.size())) {
    const HeadOutcome out = feedHead(input, pieces);
    ASSERT_EQ(out.kind, kDone) << describe(pieces);
    EXPECT_EQ(out.method, "GET");
    EXPECT_EQ(out.target, "http://h/a%20b?q=1");
    EXPECT_EQ(out.path, "/a b");
  }
}

// Past the limit a head is refused with 431 at the first byte over it, one
// byte at a time as well as at once; a bad line end before the limit is
// refused there.
TEST(HeadAtEverySplit, HeadOverTheLimitIsRefusedAtTheByteOverIt) {
  // The field line never ends, and resizing to kHeadLimit + 1 makes the last byte the first one
  // over the limit. Fed singly, a refusal one byte too early would show as a smaller fed count.
  std::string input = "GET / HTTP/1.1\r\nX: ";
  input.resize(web::kHeadLimit + 1, 'v');
  for (const auto& pieces :
       {std::vector<std::size_t>{input.size()}, std::vector<std::size_t>(input.size(), 1)}) {
    const HeadOutcome out = feedHead(input, pieces);
    EXPECT_EQ(out.kind, kRefused);
    EXPECT_EQ(out.status, 431);
    EXPECT_EQ(out.why, Refusal::HeadTooLarge);
    EXPECT_EQ(out.fed, input.size());
  }
  // Index 1000 is the 1001st byte, and a "v" stands before it, so this is a bare LF. Its refusal
  // has to come before the one for size. Single bytes are needed to see that: given whole, the
  // input would make fed its full size.
  input[1000] = '\n';
  const HeadOutcome out = feedHead(input, std::vector<std::size_t>(input.size(), 1));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.why, Refusal::BadLineEnd);
  EXPECT_EQ(out.fed, 1001u);
}

// ---------------------------------------------------------------------------
// Bodies.

struct BodyOutcome {
  // Without a verdict this stays NeedMore with fed at 0, though data may hold what was decoded by
  // then.
  BodyDecoder::Step::Kind kind = BodyDecoder::Step::Kind::NeedMore;
  std::size_t fed = 0;       // bytes given when the verdict came
  std::size_t consumed = 0;  // of the whole input
  std::string data;
};

BodyOutcome feedBody(BodyFraming framing, std::uint64_t length, std::string_view input,
                     const std::vector<std::size_t>& pieces) {
  using Kind = BodyDecoder::Step::Kind;
  BodyDecoder decoder;
  // Must come before the first next(), as it tells the decoder how the body ends. The chunked
  // cases pass 0 as the length.
  decoder.start(framing, length);
  BodyOutcome out;
  std::string buffer;
  std::size_t at = 0;
  for (const std::size_t piece : pieces) {
    buffer.append(input.substr(at, piece));
    at += piece;
    // One piece can hold several steps, such as the data of two chunks and the end of the body, so
    // the decoder is asked again on the shrinking buffer until it wants more or gives a verdict.
    while (true) {
      const BodyDecoder::Step step = decoder.next(buffer);
      // The data is copied before the erase, which keeps this right even if step.data points into
      // buffer. What was consumed is dropped before the kind is looked at, so bytes taken by a
      // NeedMore step are not offered twice.
      out.data.append(step.data);
      out.consumed += step.consumed;
      buffer.erase(0, step.consumed);
      if (step.kind == Kind::NeedMore) break;
      // Both kinds are final and next() is not called again. Bytes behind the body, such as the
      // "GET" after the last chunk, can count as fed but not as consumed.
      if (step.kind == Kind::Done || step.kind == Kind::Malformed) {
        out.kind = step.kind;
        out.fed = at;
        return out;
      }
    }
  }
  return out;
}

// For Done, decided is also the length of the body with its framing: 28 in the row "chunks", from
// which 13 bytes of data come out.
struct BodyCase {
  const char* what;
  BodyFraming framing;
  std::uint64_t length;
  std::string input;
  BodyDecoder::Step::Kind kind;
  std::size_t decided;  // the byte count with which the verdict must come
  const char* data;     // the body decoded, when Done
};

constexpr auto kBodyDone = BodyDecoder::Step::Kind::Done;
constexpr auto kMalformed = BodyDecoder::Step::Kind::Malformed;
constexpr auto kBodyNeedMore = BodyDecoder::Step::Kind::NeedMore;
constexpr auto kChunked = BodyFraming::Chunked;

// In the row "chunks" the parts end at bytes 3, 8, 11, 23, 26 and 28; A is hexadecimal for 10, and
// "GET" is left. The size of 1 and sixteen zeros is 2 to the 64th, one more than 64 bits hold. Bad
// content of a line is refused once its CRLF is complete, as "zz" at byte 4. Data that runs past
// its size is refused when the two bytes in the place of the CRLF are there: 3 + 3 + 2 = 8.
std::vector<BodyCase> bodyCases() {
  return {
      {"by length", BodyFraming::Length, 5, "hello, and more", kBodyDone, 5, "hello"},
      {"by length, short", BodyFraming::Length, 5, "hel", kBodyNeedMore, 0, ""},
      {"chunks", kChunked, 0, "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\nGET", kBodyDone, 28,
       "abc0123456789"},
      {"chunk extensions", kChunked, 0, "3 ;a=b; c = \"d\\\"e\"\r\nabc\r\n0;z\r\n\r\n", kBodyDone,
       32, "abc"},
      {"trailer lines", kChunked, 0, "1\r\nx\r\n0\r\nX-T: v\r\nY:\r\n\r\n", kBodyDone, 23, "x"},
      {"unfinished trailer line", kChunked, 0, "0\r\nX-T: v", kBodyNeedMore, 0, ""},
      {"unfinished size line", kChunked, 0, "3;ext=", kBodyNeedMore, 0, ""},
      {"a CR that may still end a line", kChunked, 0, "3\r", kBodyNeedMore, 0, ""},
      // Refused as soon as the byte that decides it arrives.
      {"bare LF after a size", kChunked, 0, "3\nabc\r\n0\r\n\r\n", kMalformed, 2, ""},
      {"CR before a letter in a size line", kChunked, 0, "3\rx", kMalformed, 3, ""},
      {"bare LF in a trailer line", kChunked, 0, "0\r\nX-T: v\nY: w\r\n\r\n", kMalformed, 10, ""},
      {"bare LF ending the trailer", kChunked, 0, "0\r\n\n", kMalformed, 4, ""},
      {"size not hexadecimal", kChunked, 0, "zz\r\nabc\r\n", kMalformed, 4, ""},
      {"size over 64 bits", kChunked, 0, "10000000000000000\r\n", kMalformed, 19, ""},
      {"bad extension", kChunked, 0, "3;=x\r\nabc\r\n", kMalformed, 6, ""},
      {"chunk longer than its size", kChunked, 0, "3\r\nabcdef\r\n", kMalformed, 8, ""},
      {"trailer line not a field", kChunked, 0, "0\r\nnot a field\r\n\r\n", kMalformed, 16, ""},
  };
}

TEST(BodyAtEverySplit, VerdictAndDataDoNotDependOnTheSplit) {
  for (const BodyCase& c : bodyCases()) {
    SCOPED_TRACE(c.what);
    for (const auto& pieces : splits(c.input.size())) {
      SCOPED_TRACE(describe(pieces));
      const BodyOutcome out = feedBody(c.framing, c.length, c.input, pieces);
      ASSERT_EQ(out.kind, c.kind);
      // These rows carry 0 for decided and have no verdict to time, so only the kind is checked.
      if (c.kind == kBodyNeedMore) continue;
      EXPECT_EQ(out.fed, fedUntilDecided(pieces, c.decided));
      // A body that turns out malformed can have given data already, such as the "abc" of the
      // chunk longer than its size, so data is compared for Done alone.
      if (c.kind == kBodyDone) {
        EXPECT_EQ(out.consumed, c.decided);
        EXPECT_EQ(out.data, c.data);
      }
    }
  }
}

// A chunk-size line and a trailer are refused at the first byte past their
// limits, whether they come at once or a byte at a time.
TEST(BodyAtEverySplit, LinesOverTheirLimitsAreRefusedAtTheByteOverThem) {
  // Neither input ends its last line, so the limit is what must refuse it. The trailer begins
  // after the 3 bytes "0" and CRLF, which do not count towards kTrailerLimit, hence the 3 added to
  // its length.
  std::string sizeLine = "1;";
  sizeLine.resize(web::kChunkLineLimit + 1, 'a');
  std::string trailer = "0\r\nX: ";
  trailer.resize(3 + web::kTrailerLimit + 1, 'v');
  for (const std::string* input : {&sizeLine, &trailer}) {
    for (const auto& pieces :
         {std::vector<std::size_t>{input->size()}, std::vector<std::size_t>(input->size(), 1)}) {
      const BodyOutcome out = feedBody(kChunked, 0, *input, pieces);
      EXPECT_EQ(out.kind, kMalformed);
      // The outcome holds no reason for a refusal, so this count, taken a byte at a time, is what
      // ties it to the limit.
      EXPECT_EQ(out.fed, input->size());
    }
  }
}

// ---------------------------------------------------------------------------
// Multipart bodies, whose lines end in CRLF or, from some senders, in LF.

TEST(MultipartAtEverySplit, ValuesDoNotDependOnTheSplit) {
  // Expected of this body: the preamble and epilogue are skipped, spaces after a delimiter are
  // allowed, and a folded Content-Disposition is still read. The value of "b" keeps its inner CRLF
  // but not the one before the delimiter. The part with a filename does not appear among the
  // values.
  const std::string crlf =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--XyZ  \r\ncontent-disposition:\r\n form-data; name=\"b\"\r\nX: y\r\n\r\ntwo\r\nlines"
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nfile\r\n"
      "--XyZ--\r\nepilogue";
  // A line holding just a CR does not end the part's fields here: "X: z" after it still counts as
  // a field line, and the value is "one", which starts after the two LFs in a row.
  const std::string lf =
      "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\r\nX: z\n\none\n--XyZ--\n";
  // body is a reference, so both strings must outlive the table.
  const struct {
    const char* what;
    const std::string& body;
    web::FormValues values;
  } cases[] = {
      {"CRLF", crlf, {{"a", "one"}, {"b", "two\r\nlines"}}},
      {"LF", lf, {{"a", "one"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& pieces : splits(c.body.size())) {
      SCOPED_TRACE(describe(pieces));
      web::MultipartParser parser;
      parser.start("XyZ");
      std::size_t at = 0;
      for (const std::size_t piece : pieces) {
        // Only the new piece is handed over, unlike with the two readers above, so the parser
        // itself has to keep an unfinished line or delimiter between calls.
        parser.feed(std::string_view(c.body).substr(at, piece));
        at += piece;
      }
      // Asked after the last piece, when any epilogue has been fed too. Only this end state is
      // compared, not the piece at which the parser finished.
      EXPECT_TRUE(parser.finished());
      EXPECT_EQ(parser.values(), c.values);
    }
  }
}

}  // namespace
