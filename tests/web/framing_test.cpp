// How the server frames what it reads (RFC 9112): every request below is
// followed on the same connection by a plain GET, and the answers that come
// back show both how the request itself was read and whether the server
// stayed in step with the client afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"

namespace {

using webtest::Client;
using webtest::Response;
using webtest::TestServer;

// Asks to close, so that the answers end with the connection.
const std::string kFollowUp =
    "GET /echo?follow-up HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A GET of /count with extra field lines.
std::string getCount(std::string_view extraHeaders) {
  // Each extra line must bring its own CRLF. The CRLF added last is the empty line that ends the
  // head; if an extra line came without one, that CRLF would only end the field, and the follow-up
  // sent behind it would be read as more of this head.
  return "GET /count HTTP/1.1\r\nHost: h\r\n" + std::string(extraHeaders) + "\r\n";
}

// The chunks are sent exactly as given, with sizes, line ends, last chunk and trailer fields all
// written by the caller, so that a case can get any of them wrong. Nothing is added to end the
// body: "3\r\nabc\r\n0\r\n\r\n" is a complete one.
std::string chunkedPost(std::string_view chunks, std::string_view extraHeaders = {}) {
  std::string r = "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
  // The extra lines follow the Transfer-Encoding field, so passing "Transfer-Encoding:\r\n" makes
  // a second, empty field of that name. As in getCount, they must end in CRLF, since the one added
  // here closes the head before the chunks begin.
  r.append(extraHeaders).append("\r\n").append(chunks);
  return r;
}

// One row of the table: raw bytes to send and what must come back. The first two members only
// label a failure.
struct Case {
  const char* rfc;
  const char* what;
  // A std::string rather than a C string, so that a request can hold a NUL byte and be built from
  // long generated parts.
  std::string request;
  int status;     // of the answer to the request itself
  int followUps;  // answers to the follow-up: 0 when the connection must close
};

// GoogleTest builds a new fixture for each TEST_F, so one server takes a whole table of cases, and
// a case that upset it would show in those after it.
class FramingTest : public ::testing::Test {
 protected:
  FramingTest() : router_(webtest::testRouter()), server_(router_) {}
  // Must stay declared before server_: members are built in this order and destroyed in reverse,
  // so the router exists before the server's background thread starts and outlives it.
  web::Router router_;
  TestServer server_;
};

// The table is data only; the loop below it does the checking. A new case needs just a row, but
// its request must be exact to the byte, since whatever follows its end is taken together with the
// follow-up.
TEST_F(FramingTest, EachRequestIsReadStrictlyAndTheConnectionStaysInStep) {
  // 16 KiB, the limit on a chunk line. "1;" with big.substr(2) makes a line of 2 + 16382 = 16384
  // bytes before its CRLF, which is still accepted; "1;" with all of big makes 16386, which is
  // refused.
  const std::string big(16 << 10, 'a');
  std::string manyFields;  // 1.1 MB of short field lines
  // The lines are short, 107 bytes for "X-0" and a few more once the number has more digits, so it
  // is the trailer section as a whole that passes the limit, not a single line. The loop stops at
  // the first size of 1126400 bytes or more.
  for (int i = 0; manyFields.size() < (1100 << 10); ++i) {
    manyFields += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  }
  // A refusal expects 0 follow-ups where the server can no longer tell where the next request
  // starts. A 412 shows both sides: with "abcde" sent under Content-Length 5 the body can be
  // skipped and the follow-up answered, but with Expect: 100-continue the client may or may not
  // send its 3 bytes, so the connection closes. The HTTP/1.0 rows expect 0 as well, even the
  // chunked one that asks for keep-alive. In the first row the 38 bytes are a body only to a
  // reader that takes the folded line for a Content-Length field.
  const Case cases[] = {
      // Field lines.
      {"9112 5.2", "obs-fold continuing a field",
       "POST /count HTTP/1.1\r\nHost: h\r\nFoo: bar\r\n Content-Length: 38\r\n\r\n" +
           std::string(38, 'x'),
       400, 0},
      {"9112 5.2", "obs-fold with a tab", "GET /count HTTP/1.1\r\nHost: h\r\nFoo: a\r\n\tb\r\n\r\n",
       400, 0},
      {"9112 5.1", "space before the colon", "GET /count HTTP/1.1\r\nHost : h\r\n\r\n", 400, 0},
      {"9110 5.1", "field name not a token", "GET /count HTTP/1.1\r\nHost: h\r\nF(o: b\r\n\r\n",
       400, 0},
      {"9110 5.5", "NUL in a field value",
       std::string("GET /count HTTP/1.1\r\nHost: h\r\nFoo: a\0b\r\n\r\n", 41), 400, 0},
      {"9112 2.2", "bare CR in a field value",
       "GET /count HTTP/1.1\r\nHost: h\r\nFoo: a\rb\r\n\r\n", 400, 0},
      {"9112 2.2", "bare LF line ends", "GET /count HTTP/1.1\nHost: h\n\n", 400, 0},
      {"9110 5.5", "obs-text in a field value is kept",
       "GET /echo HTTP/1.1\r\nHost: h\r\nFoo: caf\xc3\xa9\r\n\r\n", 200, 1},
      // The request line.
      {"9112 2.2", "an empty line before the request line",
       "\r\nGET /echo HTTP/1.1\r\nHost: h\r\n\r\n", 200, 1},
      {"9112 3", "two spaces after the method", "GET  /count HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9112 2.3", "version in lower case", "GET /count http/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9110 6.2", "a later HTTP/1 minor version, read as 1.1",
       "GET /echo HTTP/1.2\r\nHost: h\r\n\r\n", 200, 1},
      {"9110 6.2", "HTTP/1.0, closed after its answer", "GET /echo HTTP/1.0\r\n\r\n", 200, 0},
      {"9110 15.6.6", "another major version", "GET /count HTTP/2.0\r\nHost: h\r\n\r\n", 505, 0},
      {"9112 3.2", "byte 0x80 in the target", "GET /co\x80unt HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9112 3.2", "control character in the target", "GET /co\x01unt HTTP/1.1\r\nHost: h\r\n\r\n",
       400, 0},
      {"9112 3.2", "DEL in the target", "GET /co\x7funt HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9112 3.2", "a fragment in the target", "GET /count#top HTTP/1.1\r\nHost: h\r\n\r\n", 400,
       0},
      {"9112 3.2", "characters browsers leave unescaped",
       "GET /echo?q={a|b}^` HTTP/1.1\r\nHost: h\r\n\r\n", 200, 1},
      {"9112 3.2.4", "asterisk form for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9112 3.2.4", "asterisk form for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, 1},
      {"9112 3.2.3", "authority form for GET", "GET host:80 HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9112 3.2.3", "authority form for CONNECT",
       "CONNECT host:80 HTTP/1.1\r\nHost: host:80\r\n\r\n", 404, 1},
      {"9112 3.2.2", "absolute form", "GET http://h/echo HTTP/1.1\r\nHost: h\r\n\r\n", 200, 1},
      {"9110 4.2.4", "absolute form with user information",
       "GET http://u@h/echo HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
      {"9112 3.2.2", "absolute form of another scheme", "GET mailto:x HTTP/1.1\r\nHost: h\r\n\r\n",
       400, 0},
      // Host.
      {"9112 3.2", "Host with a space", "GET /count HTTP/1.1\r\nHost: a b\r\n\r\n", 400, 0},
      {"9112 3.2", "Host with user information", "GET /count HTTP/1.1\r\nHost: u@h\r\n\r\n", 400,
       0},
      {"9112 3.2", "Host with a bad port", "GET /count HTTP/1.1\r\nHost: h:8x\r\n\r\n", 400, 0},
      {"9112 3.2", "Host as an IPv6 literal and port",
       "GET /echo HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", 200, 1},
      {"9112 3.2", "empty Host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 200, 1},
      {"9112 3.2", "no Host on HTTP/1.1", "GET /count HTTP/1.1\r\n\r\n", 400, 0},
      // Content-Length.
      {"9110 8.6", "one length repeated",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\nab", 200, 1},
      {"9110 8.6", "two lengths in one field",
       "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 3\r\n\r\nab", 400, 0},
      {"9110 8.6", "a signed length",
       "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: +2\r\n\r\nab", 400, 0},
      {"9110 8.6", "a length past 64 bits",
       "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, 0},
      // Transfer-Encoding.
      {"9110 5.6.1", "chunked and an empty second field",
       chunkedPost("3\r\nabc\r\n0\r\n\r\n", "Transfer-Encoding:\r\n"), 200, 1},
      {"9112 6.3", "only empty Transfer-Encoding",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n\r\n", 400, 0},
      {"9112 6.1", "chunked on HTTP/1.0 with keep-alive",
       "POST /count HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, 0},
      {"9112 6.3", "chunked and Content-Length",
       chunkedPost("3\r\nabc\r\n0\r\n\r\n", "Content-Length: 15\r\n"), 400, 0},
      // Chunks.
      {"9112 7.1", "a chunk line at its limit",
       chunkedPost("1;" + big.substr(2) + "\r\nx\r\n0\r\n\r\n"), 200, 1},
      {"9112 7.1", "a chunk line past its limit", chunkedPost("1;" + big + "\r\nx\r\n0\r\n\r\n"),
       400, 0},
      {"9112 7.1.1", "an extension with an unclosed quote",
       chunkedPost("3;a=\"x\r\nabc\r\n0\r\n\r\n"), 400, 0},
      {"9112 7.1.1", "extensions with spaces and a quoted value",
       chunkedPost("3 ; a = \"x \\\" y\" ;b\r\nabc\r\n0\r\n\r\n"), 200, 1},
      {"9112 7.1.1", "whitespace after the size", chunkedPost("3 \r\nabc\r\n0\r\n\r\n"), 400, 0},
      {"9112 7.1", "a size past 64 bits", chunkedPost("10000000000000000\r\nabc\r\n0\r\n\r\n"), 400,
       0},
      {"9112 7.1", "data longer than the size", chunkedPost("3\r\nabcdef\r\n0\r\n\r\n"), 400, 0},
      {"9112 7.1", "a bare LF after the size", chunkedPost("3\nabc\r\n0\r\n\r\n"), 400, 0},
      {"9112 7.1.2", "trailer fields", chunkedPost("3\r\nabc\r\n0\r\nA: 1\r\nB: 2\r\n\r\n"), 200,
       1},
      {"9112 7.1.2", "trailer fields past the head limit",
       chunkedPost("3\r\nabc\r\n0\r\n" + manyFields + "\r\n"), 400, 0},
      {"9112 7.1.2", "a folded trailer field", chunkedPost("3\r\nabc\r\n0\r\nA: 1\r\n 2\r\n\r\n"),
       400, 0},
      // Expectations.
      {"9110 10.1.1", "an unknown expectation",
       "GET /count HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n", 417, 0},
      // Preconditions: the server has no entity tags, so "*" matches and
      // tags do not; an answer in the method's place leaves the body as a
      // 404 does.
      {"9110 13.1.2", "If-None-Match * on GET", getCount("If-None-Match: *\r\n"), 304, 1},
      {"9110 13.1.2", "If-None-Match * on HEAD",
       "HEAD /count HTTP/1.1\r\nHost: h\r\nIf-None-Match: *\r\n\r\n", 304, 1},
      {"9110 13.1.2", "If-None-Match * on POST, its body skipped",
       "POST /count HTTP/1.1\r\nHost: h\r\nIf-None-Match: *\r\nContent-Length: 5\r\n\r\nabcde", 412,
       1},
      {"9110 13.1.2", "If-None-Match with tags", getCount("If-None-Match: \"a\", W/\"b\"\r\n"), 200,
       1},
      {"9110 13.1.2", "If-None-Match with a quoted star", getCount("If-None-Match: \"*\"\r\n"), 200,
       1},
      {"9110 13.1.2", "If-None-Match * on an HTTP/1.0 request",
       "GET /count HTTP/1.0\r\nIf-None-Match: *\r\n\r\n", 304, 0},
      {"9110 13.1.1", "If-Match *", getCount("If-Match: *\r\n"), 200, 1},
      {"9110 13.1.1", "If-Match with a tag", getCount("If-Match: \"x\"\r\n"), 412, 1},
      {"9110 13.1.1", "If-Match with a tag that holds a comma and a star",
       getCount("If-Match: \"a,*,b\"\r\n"), 412, 1},
      {"9110 13.1.1", "If-Match with a tag on a chunked form body, skipped",
       "POST /form HTTP/1.1\r\nHost: h\r\nIf-Match: \"x\"\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\na=1\r\n0\r\n\r\n",
       412, 1},
      {"9110 13.1.1", "If-Match with a tag, a body awaiting 100-continue",
       "POST /form HTTP/1.1\r\nHost: h\r\nIf-Match: \"x\"\r\nExpect: 100-continue\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n",
       412, 0},
      {"9110 13.2.2", "If-Match before If-None-Match",
       getCount("If-None-Match: *\r\nIf-Match: \"x\"\r\n"), 412, 1},
      {"9110 13.2.2", "If-Match * then If-None-Match *",
       getCount("If-Match: *\r\nIf-None-Match: *\r\n"), 304, 1},
      {"9110 13.1.3", "If-Modified-Since, without a modification date",
       getCount("If-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT\r\n"), 200, 1},
      {"9110 13.1.4", "If-Unmodified-Since, without a modification date",
       getCount("If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"), 200, 1},
      {"9110 13.2.1", "If-Match with a tag on an unknown path",
       "GET /nowhere HTTP/1.1\r\nHost: h\r\nIf-Match: \"x\"\r\n\r\n", 404, 1},
      {"9110 13.2.1", "If-None-Match * on a path that redirects",
       "GET /./count HTTP/1.1\r\nHost: h\r\nIf-None-Match: *\r\n\r\n", 301, 1},
      {"9110 13.2.1", "If-Match with a tag on a refused request",
       "GET /count HTTP/1.1\r\nHost: h\r\nIf-Match: \"x\"\r\nExpect: teapot\r\n\r\n", 417, 0},
      {"9110 13.2.1", "If-Match with a tag on OPTIONS",
       "OPTIONS /count HTTP/1.1\r\nHost: h\r\nIf-Match: \"x\"\r\n\r\n", 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("RFC ") + c.rfc + ": " + c.what);
    // A new connection for each case, so bytes left unread by one cannot reach the next.
    Client client(server_.port());
    // Both requests go out together, so the follow-up already waits behind the first. A server
    // that misjudged where the first ends would start reading the second at the wrong byte. A
    // failed send ends the whole test, while the EXPECTs below let the remaining cases run.
    ASSERT_TRUE(client.send(c.request + kFollowUp));
    const Response first = client.read();
    EXPECT_EQ(first.status, c.status) << first.statusLine << "\n" << first.body;
    int followUps = 0;
    // Status 0 means that no complete response came, which ends the loop. The follow-up asks to
    // close, so this normally happens at once; on a connection left open the client's timeout ends
    // it.
    for (Response r = client.read(); r.status != 0; r = client.read()) {
      ++followUps;
      // The echoed method, path and query show that the follow-up was read from its first byte.
      // Had "abcde" been left over from a body, the method would have come out as "abcdeGET".
      EXPECT_EQ(r.body, "GET /echo ?follow-up");
    }
    // Counting to the end, rather than reading one answer, also catches a surplus: 2 would mean
    // that part of the first request was answered as a request of its own.
    EXPECT_EQ(followUps, c.followUps);
  }
}

// A chunk line that never ends is refused as soon as it passes its limit,
// while the client is still sending it: the server does not wait for more.
TEST_F(FramingTest, EndlessChunkLineIsRefusedOncePastItsLimit) {
  Client client(server_.port());
  // The line is 2 + 16385 = 16387 bytes with no CRLF, and nothing is sent after it, so the server
  // can only refuse it by its length. If it waited for the line to end, the read below would time
  // out with status 0.
  ASSERT_TRUE(client.send(chunkedPost("5;" + std::string((16 << 10) + 1, 'a'))));
  const Response r = client.read();
  EXPECT_EQ(r.status, 400);
  // With the end of the chunk line unknown, no later request could be found on this connection.
  EXPECT_EQ(r.header("Connection"), "close");
}

// A request head must be complete within the head timeout of its first
// byte; a connection that has sent nothing of a request waits on.
TEST(HeadTimeout, UnfinishedHeadIsAnsweredWith408AndClosed) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  // Short enough to keep the test quick, yet twice the 150 ms pause that the idle connection's
  // head must survive below.
  options.headTimeout = std::chrono::milliseconds(300);
  TestServer server(router, options);
  // The count is not tied to this server, so runs from earlier tests in the same process have to
  // be cleared first.
  webtest::resetHandlerRuns();

  // Opened before the other and silent until the end, so it is the older connection throughout.
  Client idle(server.port());
  Client trickling(server.port());
  // The head stops inside a field value, so each byte sent later only lengthens X-Slow and never
  // completes the request.
  ASSERT_TRUE(trickling.send("GET /count HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  // Bytes that keep coming do not extend the limit.
  for (int i = 0; i < 4; ++i) {
    // Four pauses of 100 ms bring the head to 400 ms, past its 300 ms limit, though each pause
    // alone stays well under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The result is ignored because the server may already have answered and closed by the last of
    // these sends.
    trickling.send("x");
  }
  const auto start = std::chrono::steady_clock::now();
  const Response r = trickling.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.header("Connection"), "close");
  // Allows up to 2 seconds, and fails if anything more arrives after the 408.
  EXPECT_TRUE(trickling.peerClosed(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Well past the limit, the idle connection still serves a request, and
  // its head has the whole limit again.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The head's time starts with these first bytes. Counted from when the connection was opened,
  // the limit would have run out long ago.
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(idle.send("Host: h\r\n\r\n"));
  // The query is empty here, so nothing follows the question mark.
  EXPECT_EQ(idle.read().body, "GET /echo ?");
  // The unfinished request for /count was answered with 408 in its handler's place, and the /echo
  // just served is not among the runs counted.
  EXPECT_EQ(webtest::handlerRuns(), 0);
}

}  // namespace
