// Routing by exact decoded path, 404, and the 301 to a path's clean form.

#include <gtest/gtest.h>

#include <string>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"
#include "web/url.hpp"

namespace {

using webtest::Client;
using webtest::Response;
using webtest::TestServer;

// Members are built in declaration order and server_ is built from router_, so router_ must stay
// declared first. It is then also destroyed after the server.
class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() : router_(webtest::testRouter()), server_(router_) {}
  Response send(const std::string& request, bool head = false) {
    return webtest::roundTrip(server_.port(), request, head);
  }
  web::Router router_;
  TestServer server_;
};

TEST_F(RoutingTest, UnknownPathsGetTheGo404) {
  // These paths are already clean, so they get a 404 and not a redirect. They differ from "/echo"
  // by a trailing slash, a further segment, letter case or an extra letter, none of which an exact
  // match forgives.
  for (const char* target : {"/", "/echo/", "/echo/x", "/ECHO", "/nope", "/echox"}) {
    SCOPED_TRACE(target);
    const Response r = send(webtest::get(target));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    // The 18 characters of the message and its newline.
    EXPECT_EQ(r.header("Content-Length"), "19");
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(RoutingTest, EveryMethodAndAnyQueryReachTheHandlerByDecodedPath) {
  struct Case {
    std::string request;
    std::string body;
  };
  // The path is decoded before the lookup, so "/ech%6F" finds "/echo", while the query reaches the
  // handler raw: "%41" is not turned into "A". A made-up method such as BREW is passed on like the
  // others.
  const Case cases[] = {
      {webtest::get("/echo"), "GET /echo ?"},
      {webtest::get("/echo?x=1&y"), "GET /echo ?x=1&y"},
      {webtest::get("/ech%6F?q=%41"), "GET /echo ?q=%41"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST /echo ?"},
      {"DELETE /echo HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE /echo ?"},
      {"BREW /echo HTTP/1.1\r\nHost: h\r\n\r\n", "BREW /echo ?"},
      // Absolute form routes by its path; the host takes no part.
      {"GET http://elsewhere.example/echo?z HTTP/1.1\r\nHost: h\r\n\r\n", "GET /echo ?z"},
      // CONNECT routes by path too when it has one, and is never redirected.
      {"CONNECT /echo HTTP/1.1\r\nHost: h\r\n\r\n", "CONNECT /echo ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Response r = send(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RoutingTest, UncleanPathsAreRedirectedToTheirCleanForm) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The order is decode, clean, escape. "/a%3Fb//c" becomes "/a?b//c", then "/a?b/c", and its '?'
  // must be escaped again, or the client would take "b/c" for a query. An empty query loses its
  // '?' in the Location.
  const Case cases[] = {
      {"/./echo", "/echo"},
      {"//echo", "/echo"},
      {"/a/../echo", "/echo"},
      {"/../../echo", "/echo"},
      {"/x/./", "/x/"},  // a trailing slash survives
      {"/x//y//", "/x/y/"},
      {"/x/..", "/"},  // except on the root
      {"/.", "/"},
      {"/%2e/echo", "/echo"},     // cleaned after decoding
      {"/a%20b//c", "/a%20b/c"},  // and escaped again in the Location
      {"/a%3Fb//c", "/a%3Fb/c"},
      {"/./echo?x=1&y=2", "/echo?x=1&y=2"},  // the raw query follows
      {"/./echo?", "/echo"},
      {"http://h/./echo?q", "/echo?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = send(webtest::get(c.target));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // The body repeats the Location escaped for HTML. Of the characters that need escaping only
    // '&' occurs in these rows, so replacing it is enough: "/echo?x=1&y=2" is expected as
    // "/echo?x=1&amp;y=2". Quotes have a test of their own.
    std::string href;
    for (const char* p = c.location; *p != '\0'; ++p)
      href += *p == '&' ? "&amp;" : std::string(1, *p);
    EXPECT_EQ(r.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n");
  }
}

// The query goes into the header as it came, but into the page with both kinds of quote and the
// '&' as entities. A raw double quote would end the href attribute early.
TEST_F(RoutingTest, RedirectBodyEscapesTheTarget) {
  const Response r = send(webtest::get("/./echo?a='x'&b=\"y\""));
  EXPECT_EQ(r.header("Location"), "/echo?a='x'&b=\"y\"");
  EXPECT_EQ(r.body, "<a href=\"/echo?a=&#39;x&#39;&amp;b=&#34;y&#34;\">Moved Permanently</a>.\n");
}

TEST_F(RoutingTest, RedirectCarriesABodyOnlyForGet) {
  // HEAD gets GET's headers, length included, and no body; other methods
  // get the Location alone.
  const Response get = send(webtest::get("/./echo"));
  // A client of its own instead of send(), because a second request must follow on the same
  // connection.
  Client c(server_.port());
  c.send("HEAD /./echo HTTP/1.1\r\nHost: h\r\n\r\n");
  // A HEAD answer announces a length with no body behind it, so the reader is told not to wait for
  // one.
  const Response head = c.read(true);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.header("Location"), "/echo");
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  // Nothing follows the head: the next answer on the connection is intact.
  c.send(webtest::get("/echo"));
  // Had the redirect's body been sent after the HEAD answer, its bytes would be read as the start
  // of this answer and the comparison would fail.
  EXPECT_EQ(c.read().body, "GET /echo ?");

  const Response post = send("POST /./echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Location"), "/echo");
  EXPECT_FALSE(post.has("Content-Type"));
  // The zero length is stated, so the client knows the answer is complete without waiting for the
  // connection to close.
  EXPECT_EQ(post.header("Content-Length"), "0");
  EXPECT_EQ(post.body, "");
}

TEST_F(RoutingTest, ConnectIsNeverRedirected) {
  // The path is looked up as it stands, dot segment included, and matches no route. The same
  // method with the clean "/echo" does reach the handler.
  const Response r = send("CONNECT /./echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.has("Location"));
  // The authority form has no path at all.
  EXPECT_EQ(send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n").status, 404);
}

// The target "*" is not a path, so neither the lookup's 404 nor a redirect to a clean form may
// apply to it.
TEST_F(RoutingTest, OptionsStarIsAnsweredByTheServer) {
  const Response r = send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
}

TEST(CleanPath, MatchesGoPathCleanWithTrailingSlashKept) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A missing leading slash is added, and ".." at the root stays at the root. Only whole segments
  // of one or two dots are special, so "/..." and "/a/..b" are left alone. A trailing slash is
  // kept when the input itself ends in one: "/a/./b/" keeps it, but "/a/." gives "/a".
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/a/b/../c", "/a/c"},
      {"/a/./b/", "/a/b/"},
      {"/../a", "/a"},
      {"/a/b/c/../../..", "/"},
      {"/a//b", "/a/b"},
      {"/..", "/"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
      {"/a/.", "/a"},
      {"//", "/"},
      {"/./", "/"},
      {"/abc/def/../../..", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(web::cleanPath(c.in), c.out);
    // A path counts as clean exactly when cleaning leaves it unchanged, as with "/", "/..." and
    // "/a/..b" here. The std::string makes this compare the text and not two pointers.
    EXPECT_EQ(web::isCleanPath(c.in), std::string(c.in) == c.out);
  }
}

}  // namespace
