// Connection handling: keep-alive, pipelining, HTTP versions, Expect, HEAD,
// unreadable requests, bodies nobody reads, logging, the worker pool and the
// accept loop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"
#include "web/limits.hpp"

namespace {

using webtest::Client;
using webtest::Response;
using webtest::TestServer;

// "YYYY/MM/DD HH:MM:SS " at the start of a log line.
bool hasLogStamp(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

bool isHttpDate(const std::string& s) {
  std::tm t{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t);
  return s.size() == 29 && end != nullptr && *end == '\0';
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : router_(webtest::testRouter()), server_(router_) {
    webtest::resetHandlerRuns();
  }
  std::uint16_t port() const { return server_.port(); }
  web::Router router_;
  TestServer server_;
};

TEST_F(ConnectionTest, EveryResponseHasDateAndLength) {
  const Response r = webtest::roundTrip(port(), webtest::get("/echo"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(isHttpDate(r.header("Date"))) << r.header("Date");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.has("Connection"));
}

// A CR or LF in a header value a handler sets would end the field and start
// another that the client would read as the server's own: they go out as
// spaces, and the value stays one field.
TEST_F(ConnectionTest, LineBreaksInHeaderValuesGoOutAsSpaces) {
  const struct {
    const char* query;
    const char* sent;
  } cases[] = {
      {"plain", "plain"},
      {"a%0D%0ASet-Cookie:%20x=1", "a  Set-Cookie: x=1"},
      {"x%0Aa%0Db", "x a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Response r =
        webtest::roundTrip(port(), webtest::get(std::string("/header?v=") + c.query));
    EXPECT_EQ(r.header("X-Echo"), c.sent);
    EXPECT_FALSE(r.has("Set-Cookie"));
    EXPECT_EQ(r.body, "ok");
  }
}

TEST_F(ConnectionTest, KeepAliveServesSeveralRequestsInTurn) {
  Client c(port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.send(webtest::get("/echo?n=" + std::to_string(i))));
    EXPECT_EQ(c.read().body, "GET /echo ?n=" + std::to_string(i));
  }
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port());
  std::string batch;
  for (const char* t : {"/echo?1", "/nope", "/./echo?3", "/worker", "/echo?5"})
    batch += webtest::get(t);
  ASSERT_TRUE(c.send(batch));
  EXPECT_EQ(c.read().body, "GET /echo ?1");
  EXPECT_EQ(c.read().status, 404);
  EXPECT_EQ(c.read().status, 301);
  EXPECT_EQ(c.read().body, "worker");
  EXPECT_EQ(c.read().body, "GET /echo ?5");
}

// Answers far beyond what the sockets' buffers hold (several MB on
// loopback), to a client that starts reading late through a small window:
// each arrives whole, in order, and the connection goes on serving.
TEST_F(ConnectionTest, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  Client c(port());
  const int window = 64 << 10;
  ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  std::string batch;
  std::vector<std::string> queries;
  for (char fill = 'a'; fill < 'a' + 8; ++fill) {
    queries.push_back(std::string(1'000'000, fill));
    batch += webtest::get("/echo?" + queries.back());
  }
  batch += webtest::get("/echo?last");
  // Sent alongside the reads: the server stops reading while it waits to write.
  auto sent = std::async(std::launch::async, [&] { return c.send(batch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string& q : queries) {
    const Response r = c.read();
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == "GET /echo ?" + q)
        << r.body.size() << " bytes, starting " << r.body.substr(0, 20);
  }
  EXPECT_EQ(c.read().body, "GET /echo ?last");
  EXPECT_TRUE(sent.get());
}

TEST_F(ConnectionTest, RequestsArrivingInPiecesAreServed) {
  // A head cut mid-line and a body in several writes, with pauses between.
  Client c(port());
  const std::string request =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=1&b=2";
  std::size_t from = 0;
  for (std::size_t to : {std::size_t{10}, std::size_t{40}, request.size() - 4, request.size()}) {
    c.send(std::string_view(request).substr(from, to - from));
    from = to;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(c.read().body, "a=1;b=2");
}

TEST_F(ConnectionTest, ConnectionCloseIsHonoured) {
  Client c(port());
  c.send(webtest::get("/echo", "Connection: close\r\n"));
  const Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.peerClosed());
}

// Every answer says HTTP/1.1, the highest version the server speaks, with
// the keep-alive rules of the request's own version (RFC 9110 6.2, RFC 9112
// 9.3): an HTTP/1.0 request closes unless it asked to keep alive, a later
// HTTP/1 minor version is served as 1.1, and another major version is
// refused. A connection kept serves a next request.
TEST_F(ConnectionTest, AnswersSayHttp11WithTheRequestsKeepAliveRules) {
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
    const char* connection;  // the Connection header, "" for none
    bool kept;
    const char* body;  // of the answer, its first bytes
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "close", false, "GET /echo ?"},
      {"HTTP/1.0 asking to keep alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK", "keep-alive", true, "GET /echo ?"},
      {"HTTP/1.0 to an unknown path", "GET /nope HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found",
       "close", false, "404 page not found"},
      {"HTTP/1.1", webtest::get("/echo"), "HTTP/1.1 200 OK", "", true, "GET /echo ?"},
      {"HTTP/1.2, as 1.1", "GET /echo HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "", true,
       "GET /echo ?"},
      {"HTTP/1.9 asking to close", "GET /echo HTTP/1.9\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "close", false, "GET /echo ?"},
      {"HTTP/1.2 without Host, as 1.1", "GET /echo HTTP/1.2\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "close", false, "400 Bad Request: missing required Host"},
      {"HTTP/2.0 as a request line", "GET /echo HTTP/2.0\r\nHost: h\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported", "close", false,
       "505 HTTP Version Not Supported: this server speaks HTTP/1.1"},
      {"the HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported", "close", false, "505 "},
      {"HTTP/0.9", "GET /echo HTTP/0.9\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "close",
       false, "505 "},
      {"HTTP/3.0 for OPTIONS *", "OPTIONS * HTTP/3.0\r\nHost: h\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported", "close", false, "505 "},
      {"a two-digit minor version", "GET /echo HTTP/1.10\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "close", false, "400 "},
      {"a major version without its minor", "GET /echo HTTP/2\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "close", false, "400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    const Response r = client.read();
    EXPECT_EQ(r.statusLine, c.statusLine);
    EXPECT_EQ(r.header("Connection"), c.connection);
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    if (c.kept) {
      ASSERT_TRUE(client.send(webtest::get("/echo?again")));
      EXPECT_EQ(client.read().body, "GET /echo ?again");
    } else {
      EXPECT_TRUE(client.peerClosed());
    }
  }
}

TEST_F(ConnectionTest, HeadRunsTheHandlerAndSendsGetsHeadersWithoutBody) {
  const Response get = webtest::roundTrip(port(), webtest::get("/page"));
  Client c(port());
  c.send("HEAD /page HTTP/1.1\r\nHost: h\r\n\r\n");
  const Response head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  c.send("HEAD /count HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read(true).header("Content-Length"), "7");
  EXPECT_EQ(webtest::handlerRuns(), 1);
  // No body bytes were sent: the next response starts right away.
  c.send(webtest::get("/echo"));
  EXPECT_EQ(c.read().body, "GET /echo ?");
}

TEST_F(ConnectionTest, ExpectContinueWhenTheBodyWillBeRead) {
  Client c(port());
  c.send(
      "POST /form HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\n");
  const Response interim = c.read();
  EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
  c.send("a=7");
  EXPECT_EQ(c.read().body, "a=7;b=");
  // Still usable afterwards.
  c.send(webtest::get("/echo"));
  EXPECT_EQ(c.read().status, 200);
}

TEST_F(ConnectionTest, ExpectContinueUnansweredWhenNobodyReadsTheBody) {
  Client c(port());
  c.send("POST /count HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  const Response r = c.read();
  EXPECT_EQ(r.status, 200);  // the answer itself, no 100 before it
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.peerClosed());
}

TEST_F(ConnectionTest, UnknownExpectationIsRefused) {
  Client c(port());
  c.send("GET /count HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n");
  EXPECT_EQ(c.read().status, 417);
  EXPECT_TRUE(c.peerClosed());
  EXPECT_EQ(webtest::handlerRuns(), 0);
}

// A line that cannot be read is answered as soon as it arrives, while the
// rest of the head never comes: the answer is 400, not the head timeout's
// 408 (the server keeps the default 60 s; the client waits 5 s at most).
TEST_F(ConnectionTest, UnreadableLinesOfAnUnfinishedHeadAreRefusedAtOnce) {
  const char* const heads[] = {
      "GET /count HTTP/1.1\nHost: h\n\n",  // as typed into a terminal
      "GET /count HTTP/1.1\r\nHost: h\n",  "GET /count HTTP/1.1\r\nHost: h\rX",
      "GET /count HTTP/1.1\r\nBroken\r\n", "G\x01",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    Client c(port());
    c.send(head);
    EXPECT_EQ(c.read().status, 400);
    EXPECT_TRUE(c.peerClosed());
  }
  EXPECT_EQ(webtest::handlerRuns(), 0);
}

TEST_F(ConnectionTest, UnreadableRequestsAreRefusedAndClosedWithoutRunningHandlers) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string form =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  std::string bigHead = "GET /count HTTP/1.1\r\nHost: h\r\nX-Big: ";
  bigHead += std::string((1 << 20) + 4096, 'b') + "\r\n\r\n";
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"missing version", "GET /count\r\nHost: h\r\n\r\n", 400},
      {"header without colon", "GET /count HTTP/1.1\r\nHost: h\r\nBroken\r\n\r\n", 400},
      {"space before colon", "GET /count HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"missing host", "GET /count HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /count HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"malformed escape in path", "GET /co%zznt HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET count HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad content length", "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
      {"negative content length", "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
       400},
      {"conflicting content lengths",
       "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length then chunked",
       "POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"chunked then length",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n",
       400},
      // Without chunked last, the body's end is unknown (RFC 9112, 6.3).
      {"coding other than chunked",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked twice",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       400},
      // Framed by chunked, but with a coding this server does not decode.
      {"unknown coding before chunked",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"bad chunk size", form + "Transfer-Encoding: chunked\r\n\r\nzz\r\na=1\r\n0\r\n\r\n", 400},
      // The handler would not read these bodies; the framing is still checked.
      {"bad chunk size, body unread",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunk longer than its size, body unread",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabcdef\r\n0\r\n\r\n",
       400},
      {"body cut short", form + "Content-Length: 10\r\n\r\na=1", 400},
      {"major version 2", "GET /count HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"head over 1 MiB + 4 KiB", bigHead, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port());
    client.send(c.request);
    if (std::string(c.what) == "body cut short") client.shutdownWrite();
    const Response r = client.read();
    EXPECT_EQ(r.status, c.status) << r.statusLine;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body.substr(0, 4), std::to_string(c.status) + " ");
    EXPECT_TRUE(client.peerClosed());
  }
  EXPECT_EQ(webtest::handlerRuns(), 0);
  EXPECT_EQ(webtest::roundTrip(port(), webtest::get("/count")).status, 200);
}

// The answers the server makes itself, rather than a handler, byte for byte
// (the Date's value aside): every way a request can be refused, the
// redirect, 404 and OPTIONS answers that precede a route, and those of
// preconditions that fail. Each asks to close,
// so that the answer ends with the connection.
TEST(ServerAnswers, TheServersOwnAnswersGoOutByteForByte) {
  struct Case {
    const char* what;
    std::string request;
    bool endInput;  // the client ends its sending after the request
    std::string answer;
  };
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  options.headTimeout = std::chrono::milliseconds(200);
  options.bodyTimeout = std::chrono::milliseconds(200);
  TestServer server(router, options);
  webtest::resetHandlerRuns();
  const std::string close = "Connection: close\r\n";
  const std::string form =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const std::string longQuery(web::kMaxRedirectLocation, 'q');
  auto refusal = [](std::string statusLine, std::string_view reason = {}) {
    std::string text = statusLine;
    if (!reason.empty()) text.append(": ").append(reason);
    return "HTTP/1.1 " + statusLine +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  };
  const Case cases[] = {
      {"a refusal with its reason", "GET /count HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false,
       refusal("400 Bad Request", "too many Host headers")},
      {"a bare LF", "GET /count HTTP/1.1\nHost: h\n\n", false, refusal("400 Bad Request")},
      {"a coding before chunked",
       "POST /count HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       false, refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"an unknown expectation", "GET /count HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n", false,
       refusal("417 Expectation Failed")},
      {"a head too large",
       "GET /count HTTP/1.1\r\nHost: h\r\nX: " + std::string((1 << 20) + 4096, 'b') + "\r\n\r\n",
       false, refusal("431 Request Header Fields Too Large")},
      {"a refused HEAD, with its explanation", "HEAD /count HTTP/1.1\r\n\r\n", false,
       refusal("400 Bad Request", "missing required Host header")},
      {"a refused HTTP/1.0 request", "GET /count HTTP/1.0\r\nContent-Length: x\r\n\r\n", false,
       refusal("400 Bad Request", "invalid Content-Length")},
      {"a bad chunk size in a form body", form + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       refusal("400 Bad Request")},
      {"a form body cut short by the client's end", form + "Content-Length: 10\r\n\r\na=1", true,
       refusal("400 Bad Request")},
      {"a head unfinished past its time", "GET /count HTTP/1.1\r\nHost: h\r\n", false,
       refusal("408 Request Timeout")},
      {"a form body paused past its time", form + "Content-Length: 10\r\n\r\na=1", false,
       refusal("408 Request Timeout")},
      {"a redirect too long", "GET /./echo?" + longQuery + " HTTP/1.1\r\nHost: h\r\n\r\n", false,
       refusal("414 URI Too Long")},
      {"a redirect to the clean path",
       "GET /a/../echo?x=1 HTTP/1.1\r\nHost: h\r\n" + close + "\r\n", false,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /echo?x=1\r\nContent-Type: text/html; "
       "charset=utf-8\r\nDate: *\r\nContent-Length: 43\r\nConnection: close\r\n\r\n"
       "<a href=\"/echo?x=1\">Moved Permanently</a>.\n"},
      {"a redirect for POST, without a body",
       "POST //echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + close + "\r\n", false,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /echo\r\nDate: *\r\nContent-Length: "
       "0\r\nConnection: close\r\n\r\n"},
      {"an unknown path", "GET /nowhere HTTP/1.1\r\nHost: h\r\n" + close + "\r\n", false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\n404 page not found\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n" + close + "\r\n", false,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"a major version other than 1", "GET /count HTTP/2.0\r\nHost: h\r\n\r\n", false,
       refusal("505 HTTP Version Not Supported", "this server speaks HTTP/1.1")},
      {"an HTTP/1.0 request's 404", "GET /nowhere HTTP/1.0\r\n\r\n", false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\n404 page not found\n"},
      {"If-None-Match * on GET",
       "GET /count HTTP/1.1\r\nHost: h\r\nIf-None-Match: *\r\n" + close + "\r\n", false,
       "HTTP/1.1 304 Not Modified\r\nDate: *\r\nConnection: close\r\n\r\n"},
      {"If-Match with a tag",
       "POST /count HTTP/1.1\r\nHost: h\r\nIf-Match: \"x\"\r\nContent-Length: 3\r\n" + close +
           "\r\nabc",
       false,
       "HTTP/1.1 412 Precondition Failed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 24\r\n"
       "Connection: close\r\n\r\n412 Precondition Failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    if (c.endInput) client.shutdownWrite();
    std::string answer = client.readToEnd();
    const std::size_t date = answer.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << answer.substr(0, 200);
    const std::size_t value = date + 8;
    const std::size_t end = answer.find("\r\n", value);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(isHttpDate(answer.substr(value, end - value)));
    answer.replace(value, end - value, "*");
    EXPECT_EQ(answer, c.answer);
  }
  EXPECT_EQ(webtest::handlerRuns(), 0);
}

TEST_F(ConnectionTest, HeadJustUnderTheLimitIsServed) {
  std::string request = "GET /count HTTP/1.1\r\nHost: h\r\nX-Big: ";
  request += std::string(1 << 20, 'b') + "\r\n\r\n";
  EXPECT_EQ(webtest::roundTrip(port(), request).status, 200);
}

TEST_F(ConnectionTest, SmallUnreadBodyIsSkippedAndTheConnectionKept) {
  Client c(port());
  const std::string body(100 << 10, 'x');
  c.send("POST /count HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  const Response r = c.read();
  EXPECT_EQ(r.body, "counted");
  EXPECT_FALSE(r.has("Connection"));
  c.send(webtest::get("/echo"));
  EXPECT_EQ(c.read().body, "GET /echo ?");
}

TEST_F(ConnectionTest, LargeUnreadBodyIsAnsweredThenClosedGracefully) {
  // The client sends part of a 1 GB body and reads before sending the rest:
  // the answer must come, marked close, and arrive intact (no reset).
  for (const char* target : {"/count", "/form"}) {
    SCOPED_TRACE(target);
    Client c(port());
    c.send(std::string("POST ") + target +
           " HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 1000000000\r\n\r\n");
    const std::string chunk(1 << 20, 'a');
    std::thread sender([&] {
      for (int i = 0; i < 12; ++i) {
        if (!c.send(chunk)) break;
      }
    });
    const Response r = c.read();
    sender.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.peerClosed());
  }
}

TEST_F(ConnectionTest, SemicolonInQueryIsLoggedAfterTheRequest) {
  webtest::roundTrip(port(), webtest::get("/echo?a=1"));
  webtest::roundTrip(port(), webtest::get("/nope?a=1;b=2"));
  const auto lines = server_.waitForLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hasLogStamp(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20),
            "http: URL query contains semicolon, which is no longer a supported separator; parts "
            "of the query may be stripped when parsed; see "
            "https://url.spec.whatwg.org/#urlencoded-parsing\n");
}

TEST_F(ConnectionTest, HandlerStatusAndFailures) {
  const Response none = webtest::roundTrip(port(), webtest::get("/nocontent"));
  EXPECT_EQ(none.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_FALSE(none.has("Content-Length"));
  EXPECT_FALSE(none.has("Content-Type"));
  // A handler that throws loses its connection, not the server.
  Client c(port());
  c.send(webtest::get("/throw"));
  EXPECT_TRUE(c.peerClosed());
  EXPECT_EQ(webtest::roundTrip(port(), webtest::get("/echo")).status, 200);
  // ... and says so in the log, with the target.
  const auto lines = server_.waitForLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hasLogStamp(lines[0])) << lines[0];
  EXPECT_TRUE(lines[0].substr(20).starts_with("http: handler for /throw failed: ")) << lines[0];
}

TEST_F(ConnectionTest, AnswersOverIpv6) {
  Client c(port(), "::1");
  if (!c.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  c.send(webtest::get("/echo"));
  EXPECT_EQ(c.read().status, 200);
}

// One network thread serves several connections by turns, and each answer
// comes from its own request alone: nothing shows of a request on another
// connection, neither of one answered just before nor of one that waits for
// its body meanwhile.
TEST(SharedThread, EachConnectionSeesOnlyItsOwnRequests) {
  const web::Router router = webtest::testRouter();
  TestServer server(router, webtest::onThreads(1));
  Client a(server.port()), b(server.port()), waiting(server.port());
  ASSERT_TRUE(a.connected() && b.connected() && waiting.connected());
  const std::string lateBody = "b=late";
  ASSERT_TRUE(
      waiting.send("POST /form?a=q HTTP/1.1\r\nHost: h\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(lateBody.size()) + "\r\n\r\n"));

  struct Step {
    Client* client;
    std::string request;
    int status;
    std::string type;
    const char* echo;  // the X-Echo header, nullptr when there must be none
    std::string body;
  };
  const std::string text = "text/plain; charset=utf-8";
  const Step steps[] = {
      {&a, webtest::get("/header?v=x"), 200, text, "x", "ok"},
      {&b, webtest::get("/form?a=1&b=2"), 200, text, nullptr, "a=1;b=2"},
      {&a, webtest::get("/form"), 200, text, nullptr, "a=;b="},
      {&b,
       "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=u",
       200, text, nullptr, "a=u;b="},
      {&a, webtest::get("/form"), 200, text, nullptr, "a=;b="},
      {&b, webtest::get("/typed"), 200, "text/css", nullptr, "<html>"},
      {&a, webtest::get("/page"), 200, "text/html; charset=utf-8", nullptr,
       "\n          <!doctype html>\n            <title>T</title>"},
      {&b, webtest::get("/missing"), 404, text, nullptr, "404 page not found\n"},
      {&a, webtest::get("/echo?z"), 200, text, nullptr, "GET /echo ?z"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request);
    ASSERT_TRUE(step.client->send(step.request));
    const webtest::Response r = step.client->read();
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.header("Content-Type"), step.type);
    EXPECT_EQ(r.has("X-Echo"), step.echo != nullptr);
    if (step.echo != nullptr) {
      EXPECT_EQ(r.header("X-Echo"), step.echo);
    }
    EXPECT_EQ(r.body, step.body);
  }
  ASSERT_TRUE(waiting.send(lateBody));
  const webtest::Response late = waiting.read();
  EXPECT_EQ(late.status, 200);
  EXPECT_FALSE(late.has("X-Echo"));
  EXPECT_EQ(late.body, "a=q;b=late");
}

// One network thread: clients ask at once, round after round, so that each
// turn of its loop serves many requests, and one client leaves before its
// answer goes. Every other answer reaches the client that asked for it, and
// the next rounds are served.
TEST(SharedThread, AnswersReachTheClientsThatAskedForThem) {
  const web::Router router = webtest::testRouter();
  // Requests held at once by more coroutines than the thread keeps between
  // requests, by fewer, and with none kept.
  for (const std::size_t parked : {std::size_t{0}, std::size_t{4}, web::kParkedRunners}) {
    SCOPED_TRACE(parked);
    web::ServerOptions options = webtest::onThreads(1);
    options.parkedRunners = parked;
    TestServer server(router, options);
    constexpr int kClients = 24;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      ASSERT_TRUE(clients.back()->connected());
    }
    auto query = [](int round, int i) {
      return "a=" + std::to_string(round) + "-" + std::to_string(i);
    };
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]->send(webtest::get("/form?" + query(round, i))));
        if (i == kClients / 2) {
          Client leaving(server.port());
          ASSERT_TRUE(leaving.send(webtest::get("/form?a=gone")));
        }
      }
      for (int i = 0; i < kClients; ++i) {
        const Response r = clients[i]->read();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, query(round, i) + ";b=");
      }
    }
  }
}

// Worker routes run off the network threads: with a single network thread
// and every worker busy, an inline route still answers.
TEST(WorkerDispatch, BusyWorkersDoNotHoldUpInlineRoutes) {
  const web::Router router = webtest::testRouter();
  TestServer server(router, webtest::onThreads(1, 2));
  webtest::closeGate();
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<Client>(server.port()));
    blocked.back()->send(webtest::get("/gate"));
  }
  auto inline_ = std::async(
      std::launch::async, [&] { return webtest::roundTrip(server.port(), webtest::get("/echo")); });
  const bool answered = inline_.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  webtest::openGate();
  EXPECT_TRUE(answered);
  EXPECT_EQ(inline_.get().status, 200);
  for (auto& c : blocked) EXPECT_EQ(c->read().body, "through");
}

// A classified route runs where its classifier says, also when the deciding
// value comes in the body; a classifier that throws sends it to the workers.
TEST(WorkerDispatch, ClassifiedRoutesRunWhereTheRequestSays) {
  const web::Router router = webtest::testRouter();
  TestServer server(router, webtest::onThreads(1, 1));
  const std::string network = webtest::roundTrip(server.port(), webtest::get("/thread")).body;
  ASSERT_FALSE(network.empty());
  struct Case {
    std::string request;
    bool inline_;
  };
  const Case cases[] = {
      {webtest::get("/classified"), true},
      {webtest::get("/classified?where=inline"), true},
      {webtest::get("/classified?where=worker"), false},
      {webtest::get("/classified?where=throw"), false},
      {"POST /classified HTTP/1.1\r\nHost: x\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 12\r\n\r\n"
       "where=worker",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto answer = webtest::roundTrip(server.port(), c.request);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body == network, c.inline_) << answer.body << " vs " << network;
  }
  // The classifier that threw is logged; the handler itself then ran.
  const auto lines = server.waitForLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "http: handler for /classified?where=throw: readying it threw; it runs on the "
            "worker pool\n");
}

// New connections are spread over the network threads as they come: the
// two stay at most two apart, and a thread whose connections have ended
// takes the next ones until it is level again.
TEST(Spreading, NewConnectionsGoToTheThreadServingFewer) {
  const web::Router router = webtest::testRouter();
  TestServer server(router, webtest::onThreads(2));
  std::vector<std::unique_ptr<Client>> clients;
  std::map<std::string, std::vector<Client*>> byThread;
  auto connect = [&]() -> std::string {
    clients.push_back(std::make_unique<Client>(server.port()));
    Client& c = *clients.back();
    if (!c.send(webtest::get("/thread"))) return "";
    const std::string thread = c.read().body;
    byThread[thread].push_back(&c);
    return thread;
  };
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(connect().empty());
  ASSERT_EQ(byThread.size(), 2u);
  for (const auto& [thread, served] : byThread) {
    SCOPED_TRACE(thread);
    EXPECT_GE(served.size(), 9u);
    EXPECT_LE(served.size(), 11u);
  }
  // The first thread's connections end; the server has closed each when
  // its client sees the end.
  const std::string emptied = byThread.begin()->first;
  for (Client* c : byThread.begin()->second) {
    c->shutdownWrite();
    ASSERT_TRUE(c->peerClosed());
  }
  int toEmptied = 0;
  for (int i = 0; i < 8; ++i) toEmptied += connect() == emptied ? 1 : 0;
  EXPECT_EQ(toEmptied, 8);
}

// Out of descriptors, accept fails; the loop logs, backs off and serves again
// once descriptors are free.
TEST(AcceptLoop, SurvivesRunningOutOfDescriptors) {
  const web::Router router = webtest::testRouter();
  // One listener, so that the log holds one backoff: accept() takes a
  // descriptor before it looks for a connection, so every listener that
  // tries while none is left fails and backs off on its own, and a busy
  // machine decides which ones try.
  web::ServerOptions oneListener;
  oneListener.networkThreads = 1;
  TestServer server(router, oneListener);
  // A first request runs every code path once while descriptors are plenty
  // (the sanitizers need some on first use); its connection stays open so
  // that no descriptor frees up behind the test's back, busy with a second
  // request held at the gate: an idle one would be closed to make room.
  Client warm(server.port());
  warm.send(webtest::get("/worker"));
  ASSERT_EQ(warm.read().status, 200);
  webtest::closeGate();
  warm.send(webtest::get("/gate"));

  std::optional<Client> c;
  std::vector<std::string> lines;
  {
    const webtest::DescriptorsExhausted exhausted;
    c.emplace(server.port());
    ASSERT_TRUE(c->connected());
    c->send(webtest::get("/echo?after"));
    lines = server.waitForLogLines(3);
  }

  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(hasLogStamp(line)) << line;
    EXPECT_TRUE(line.substr(20).starts_with("http: Accept error: ")) << line;
    EXPECT_NE(line.find("Too many open files; retrying in "), std::string::npos) << line;
  }
  EXPECT_TRUE(lines[0].ends_with("retrying in 5ms\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("retrying in 10ms\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("retrying in 20ms\n")) << lines[2];
  EXPECT_EQ(c->read().body, "GET /echo ?after");
  webtest::openGate();
  EXPECT_EQ(warm.read().body, "through");
}

TEST(Listen, ReportsTheAddressAndReasonWhenThePortIsTaken) {
  const web::Router router = webtest::testRouter();
  TestServer first(router);
  web::Server second(router);
  const std::string failure = second.listen(first.port());
  EXPECT_TRUE(failure == "cannot listen on [::]:" + std::to_string(first.port()) +
                             ": Address already in use" ||
              failure == "cannot listen on 0.0.0.0:" + std::to_string(first.port()) +
                             ": Address already in use")
      << failure;
}

// Nobody can join the port a server listens on, not even a socket that
// offers to share it (SO_REUSEPORT), over IPv6 or IPv4: connections cannot
// be split with a second copy.
TEST(Listen, NoSocketCanJoinThePortOfARunningServer) {
  const web::Router router = webtest::testRouter();
  TestServer server(router, webtest::onThreads(2));
  for (const int family : {AF_INET6, AF_INET}) {
    SCOPED_TRACE(family == AF_INET6 ? "IPv6" : "IPv4");
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    int rc = 0;
    if (family == AF_INET6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(server.port());
      addr.sin6_addr = in6addr_any;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(server.port());
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EADDRINUSE);
  }
  // Both network threads take connections from the one socket.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(webtest::roundTrip(server.port(), webtest::get("/echo")).status, 200);
  }
}

}  // namespace
