// Form values: the sources, their order, the pair syntax and the limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"
#include "web/form.hpp"
#include "web/request.hpp"

namespace {

using web::HeaderList;
using web::Request;

// Goes through both ways of making a request in the table below: handed to fromParts as it is, and
// written out as a raw header line.
const HeaderList kUrlEncoded{{"Content-Type", "application/x-www-form-urlencoded"}};

// The line break after a part's content belongs to the delimiter that follows, not to the value.
// The preamble and epilogue give the parser text it has to skip. Content goes in unchecked and is
// not rewritten to nl, so a caller must keep the full delimiter line out of it.
std::string multipartBody(const std::string& boundary,
                          std::initializer_list<std::pair<std::string, std::string>> parts,
                          const std::string& nl = "\r\n") {
  // Each part: its Content-Disposition parameters and its content.
  std::string body = "preamble to ignore" + nl;
  for (const auto& [disposition, content] : parts) {
    body += "--" + boundary + nl + "Content-Disposition: form-data; " + disposition + nl + nl +
            content + nl;
  }
  // Two dashes after the boundary make this the closing delimiter; the epilogue after it ends
  // without a line break.
  body += "--" + boundary + "--" + nl + "epilogue";
  return body;
}

HeaderList multipartHeaders(const std::string& boundary) {
  return {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
}

// An empty want stands both for a key that is missing and for one with an empty value, since
// formValue gives an empty string for a missing key.
struct FormCase {
  const char* what;
  const char* method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::string key;
  std::string want;
};

TEST(FormValue, SourcesAndSyntax) {
  const std::string b = "XyZ";
  // Where two sources hold the same key their values differ, so the result tells which one won: a
  // url-encoded body beats the query, but the query beats multipart. For the ';' rule,
  // "a=1;b=2&b=3" splits at '&' first; "a=1;b=2" is dropped whole, so a is empty and b is "3", not
  // "2".
  const FormCase cases[] = {
      {"query", "GET", "/?a=1", {}, "", "a", "1"},
      {"absent", "GET", "/?a=1", {}, "", "b", ""},
      {"no query", "GET", "/", {}, "", "a", ""},
      {"plus is space, escapes decode", "GET", "/?a=x+y%2B%41%c3%a9", {}, "", "a", "x y+A\xC3\xA9"},
      {"key escapes decode", "GET", "/?%61+b=1", {}, "", "a b", "1"},
      {"first value wins", "GET", "/?a=1&a=2", {}, "", "a", "1"},
      {"pair with ; dropped", "GET", "/?a=1;b=2&b=3", {}, "", "a", ""},
      {"other pairs survive ;", "GET", "/?a=1;b=2&b=3", {}, "", "b", "3"},
      {"bad escape drops the pair", "GET", "/?a=%zz&a=2", {}, "", "a", "2"},
      {"short escape drops the pair", "GET", "/?a=%4&b=2", {}, "", "a", ""},
      {"bad escape in key", "GET", "/?%g=1&c=2", {}, "", "c", "2"},
      {"key without =", "GET", "/?a&b=2", {}, "", "b", "2"},
      {"empty pairs skipped", "GET", "/?&&a=1&", {}, "", "a", "1"},
      {"value keeps =", "GET", "/?a=b=c", {}, "", "a", "b=c"},
      {"POST body before query", "POST", "/?a=query", kUrlEncoded, "a=body", "a", "body"},
      {"PUT body before query", "PUT", "/?a=query", kUrlEncoded, "a=body", "a", "body"},
      {"PATCH body before query", "PATCH", "/?a=query", kUrlEncoded, "a=body", "a", "body"},
      {"GET body ignored", "GET", "/", kUrlEncoded, "a=body", "a", ""},
      {"DELETE body ignored", "DELETE", "/?a=q", kUrlEncoded, "a=body", "a", "q"},
      {"body without form type ignored",
       "POST",
       "/",
       {{"Content-Type", "text/plain"}},
       "a=1",
       "a",
       ""},
      {"media type case and parameters",
       "POST",
       "/",
       {{"Content-Type", "Application/X-WWW-Form-URLEncoded; charset=UTF-8"}},
       "a=1",
       "a",
       "1"},
      {"query fills what the body lacks", "POST", "/?b=q", kUrlEncoded, "a=1", "b", "q"},
      {"body ; rule too", "POST", "/", kUrlEncoded, "a=1;x&a=2", "a", "2"},
      {"multipart field", "POST", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "from multipart"}}), "a", "from multipart"},
      {"multipart on GET too", "GET", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "v"}}), "a", "v"},
      {"query before multipart", "POST", "/?a=q", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "v"}}), "a", "q"},
      {"multipart file part skipped", "POST", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"; filename=\"f.txt\"", "file"}, {"name=\"a\"", "field"}}), "a",
       "field"},
      {"multipart value with line breaks", "POST", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "l1\r\nl2\r\n--XyZnot\r\n"}}), "a",
       "l1\r\nl2\r\n--XyZnot\r\n"},
      {"multipart first value wins", "POST", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "1"}, {"name=\"a\"", "2"}}), "a", "1"},
      {"multipart quoted boundary",
       "POST",
       "/",
       {{"Content-Type", "multipart/form-data; boundary=\"a b\""}},
       multipartBody("a b", {{"name=\"k\"", "v"}}),
       "k",
       "v"},
      {"multipart bare line feeds", "POST", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "lf"}}, "\n"), "a", "lf"},
      {"multipart without boundary",
       "POST",
       "/",
       {{"Content-Type", "multipart/form-data"}},
       multipartBody(b, {{"name=\"a\"", "v"}}),
       "a",
       ""},
      {"multipart values are not url-decoded", "POST", "/", multipartHeaders(b),
       multipartBody(b, {{"name=\"a\"", "x+y%41"}}), "a", "x+y%41"},
      {"multipart unterminated part dropped", "POST", "/", multipartHeaders(b),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2",
       "b", ""},
      {"multipart parts before an error kept", "POST", "/", multipartHeaders(b),
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2",
       "a", "1"},
  };
  // The same for a request built from parts and for one read off a socket.
  const web::Router router = webtest::testRouter();
  // One server takes all the cases. The router is declared first, so it is destroyed after the
  // server.
  webtest::TestServer server(router);
  for (const FormCase& c : cases) {
    // The checks below are shared by all the cases, so a failure needs the case's name to be
    // traced.
    SCOPED_TRACE(c.what);
    // Swaps the leading '/' for the route: "/?a=1" becomes "/value?a=1" and "/" becomes "/value".
    // A target must therefore not be empty, as substr(1) would throw.
    const std::string target = "/value" + c.target.substr(1);
    Request r = Request::fromParts(c.method, target, c.headers, c.body);
    EXPECT_EQ(r.formValue(c.key), c.want);

    std::string raw = std::string(c.method) + " " + target + " HTTP/1.1\r\nHost: h\r\n";
    for (const auto& [name, value] : c.headers) raw += name + ": " + value + "\r\n";
    // The key travels in a header of its own, so it adds nothing to the query or body under test,
    // and a key with a space such as "a b" needs no escaping. Content-Length is sent even when the
    // body is empty.
    raw += "X-Key: " + c.key + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
           c.body;
    const webtest::Response response = webtest::roundTrip(server.port(), raw);
    // Malformed pairs and broken multipart bodies still get a 200; they show up only as missing
    // values.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.want);
  }
}

TEST(FormValue, UrlEncodedBodyOverTenMebibytesGivesNoBodyValues) {
  const std::size_t limit = web::kMaxUrlEncodedBody;
  std::string atLimit = "a=body&b=";
  // The prefix "a=body&b=" is 9 bytes, so padding the body to the limit leaves b with limit - 9
  // characters.
  atLimit.resize(limit, 'x');
  Request ok = Request::fromParts("POST", "/?a=q&c=q", kUrlEncoded, atLimit);
  EXPECT_EQ(ok.formValue("a"), "body");
  EXPECT_EQ(ok.formValue("b").size(), limit - 9);

  // One byte more and the whole body is set aside, including the pair a=body that came complete
  // near its start. So a falls back to the query's "q", b has no other source and is empty, and c
  // is unaffected.
  Request big = Request::fromParts("POST", "/?a=q&c=q", kUrlEncoded, atLimit + "y");
  EXPECT_EQ(big.formValue("a"), "q");
  EXPECT_EQ(big.formValue("b"), "");
  EXPECT_EQ(big.formValue("c"), "q");
}

// A url-encoded body read as it streams by gives the pairs the whole of it
// gives to parseQuery, however it is cut: escapes, '+', '=' and ';' split
// across pieces included.
TEST(UrlEncodedParser, SamePairsAsTheWholeBodyWhateverTheChunking) {
  // The awkward spots are escapes that break off at '=', '&' or the end of the body, and empty
  // keys, values and pairs. In pieces of two, "a=%41%42" arrives as "a=", "%4", "1%", "42", so
  // both escapes have to be carried over from one feed to the next.
  const std::vector<std::string> bodies = {
      "a=1&b=2",
      "a=b=c&=x&y&=",
      "+a+=+b%20c+&k%3Dx=v%26w",
      "a=%41%42&b=%4&c=%zz&d=%&e=3",
      "a%=1&b%4=2&c=%4=&d=5",
      "a;x=1&b=2;&c=%3B&;",
      "&&a&&b=&",
      "tail=%4",
      "tail=%41",
      "%C3%A8=%e2%82%ac",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    web::FormValues want;
    // parseQuery serves as the reference here, so this checks that the two agree; what the right
    // pairs are is checked by the table of form values.
    web::parseQuery(body, want);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, body.size()}) {
      SCOPED_TRACE(piece);
      web::UrlEncodedParser parser;
      parser.start(web::kMaxUrlEncodedBody, body.size());
      for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(body.substr(at, piece));
      // Reaching the announced size does not turn this false; the next test shows it doing so past
      // the limit.
      EXPECT_TRUE(parser.wantsMore());
      // No call marks the end of the body after the last feed, yet the last pair, which has no '&'
      // behind it, must be among the values.
      EXPECT_EQ(parser.takeValues(), want);
    }
  }
}

// A body of up to the limit gives its pairs; one byte past it gives none,
// however the body is cut, and the parser wants no more of it.
TEST(UrlEncodedParser, PastTheLimitGivesNothingWhateverTheChunking) {
  struct Case {
    std::string body;
    bool within;
  };
  // With a limit of 8, "a=123456" fits exactly and "a=1234567" is one byte over. The third body is
  // 13 bytes, and its first 8, "a=1&b=2&", hold two complete pairs that must be given up as well.
  const Case cases[] = {{"a=123456", true}, {"a=1234567", false}, {"a=1&b=2&c=345", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.body.size()}) {
      SCOPED_TRACE(piece);
      web::UrlEncodedParser parser;
      parser.start(8);
      // Feeding goes on after the limit is passed, so the further pieces must not bring any values
      // back.
      for (std::size_t at = 0; at < c.body.size(); at += piece)
        parser.feed(c.body.substr(at, piece));
      EXPECT_EQ(parser.wantsMore(), c.within);
      web::FormValues want;
      // Past the limit want stays empty.
      if (c.within) web::parseQuery(c.body, want);
      EXPECT_EQ(parser.takeValues(), want);
    }
  }
}

// Each value is held once, in a buffer about its size, and nothing of the
// body as it came: what the parser holds for one 1 MiB value is about 1 MiB.
TEST(UrlEncodedParser, OneLargeValueIsHeldOnceInABufferOfItsSize) {
  const std::string body = "a=" + std::string(1 << 20, 'x') + "&b=%41";
  web::UrlEncodedParser parser;
  parser.start(web::kMaxUrlEncodedBody, body.size());
  // The body is 1048584 bytes, so it goes in as 16 full pieces and a last one of 8 bytes,
  // "xx&b=%41", which ends the large value and holds the whole second pair.
  for (std::size_t at = 0; at < body.size(); at += 65536) parser.feed(body.substr(at, 65536));
  // Measured before takeValues, while the parser still holds the pairs. The 4096 bytes of slack
  // leave room for the small pair and bookkeeping, but not for a second copy or a buffer grown to
  // twice the size.
  EXPECT_GE(parser.heldBytes(), std::size_t{1} << 20);
  EXPECT_LT(parser.heldBytes(), (std::size_t{1} << 20) + 4096);
  const web::FormValues values = parser.takeValues();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].second.size(), std::size_t{1} << 20);
  EXPECT_EQ(values[1].second, "A");
}

TEST(FormValue, ParsedOnceOnFirstLookup) {
  Request r = Request::fromParts("GET", "/?a=1&b=2");
  // Bound as a reference, because a copy would have an address of its own and the comparison below
  // would fail.
  const std::string& a = r.formValue("a");
  EXPECT_EQ(&r.formValue("a"), &a);  // same storage: not parsed again
  EXPECT_EQ(r.formValue("b"), "2");
}

TEST(MultipartParser, SameValuesWhateverTheChunking) {
  // Contents that nearly end the part: "\r\n--bn" lacks a letter of the boundary, and "\r\n--bnd-"
  // has a single dash after it. The zero bytes show that content is not treated as a C string, and
  // the empty b must still come out as a pair.
  const std::string body = multipartBody(
      "bnd", {{"name=\"a\"", "alpha\r\n--bn"},
              {"name=\"f\"; filename=\"x.bin\"", std::string(300, '\0') + "\r\n--bnd-"},
              {"name=\"b\"", ""},
              {"name=\"c\"", "gamma"}});
  for (std::size_t chunk : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(chunk);
    web::MultipartParser p;
    p.start("bnd");
    for (std::size_t i = 0; i < body.size(); i += chunk) p.feed(body.substr(i, chunk));
    // The closing delimiter settles this, and the epilogue fed after it changes nothing.
    EXPECT_TRUE(p.finished());
    const web::FormValues want{{"a", "alpha\r\n--bn"}, {"b", ""}, {"c", "gamma"}};
    EXPECT_EQ(p.values(), want);
  }
}

// The 4 bytes of a fit into the budget of 50 and the 100 of b do not. c would fit by itself but is
// lost too, because parsing ends at b.
TEST(MultipartParser, StopsAtTheMemoryBudgetKeepingEarlierValues) {
  const std::string body = multipartBody(
      "q", {{"name=\"a\"", "1234"}, {"name=\"b\"", std::string(100, 'z')}, {"name=\"c\"", "3"}});
  web::MultipartParser p;
  p.start("q", 50);
  p.feed(body);
  // True here without the closing delimiter having been acted on: it means the parser is done, not
  // that it took in the whole body.
  EXPECT_TRUE(p.finished());
  const web::FormValues want{{"a", "1234"}};
  EXPECT_EQ(p.values(), want);
}

TEST(MultipartParser, FileContentIsNeverBuffered) {
  // A large file part passes through with only a delimiter's worth held back.
  web::MultipartParser p;
  p.start("edge");
  p.feed("--edge\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big\"\r\n\r\n");
  // Without a line break or dash in it, no part of the chunk can look like the start of a
  // delimiter.
  const std::string chunk(1 << 20, 'f');
  for (int i = 0; i < 40; ++i) p.feed(chunk);  // 40 MiB, over the value budget
  p.feed("\r\n--edge\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nafter\r\n--edge--\r\n");
  // The field after the file is the evidence: had the 40 MiB counted against the budget, parsing
  // would have stopped before it, as in the test above.
  const web::FormValues want{{"a", "after"}};
  EXPECT_EQ(p.values(), want);
}

// Blanks between a delimiter and its line break are allowed up to a limit,
// and the limit holds however the body is cut into pieces.
TEST(MultipartParser, DelimiterPaddingLimitWhateverTheChunking) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv";
  const std::string atLimit(1024, ' ');
  // The blank past the limit is a tab, so tabs have to count along with spaces: 1025 in all.
  const std::string pastLimit = atLimit + "\t";
  struct Case {
    const char* what;
    std::string body;
    web::FormValues want;
  };
  // A first line with too much padding is mere preamble, so the next delimiter found is the
  // closing one and there are no values. When a closing delimiter comes first, the well-formed
  // part behind it is epilogue and gives nothing either.
  const Case cases[] = {
      {"first delimiter at the limit",
       "--b" + atLimit + "\r\n" + part + "\r\n--b--\r\n",
       {{"a", "v"}}},
      {"first delimiter past the limit: not a delimiter",
       "--b" + pastLimit + "\r\n" + part + "\r\n--b--\r\n",
       {}},
      {"far past the limit", "--b" + atLimit + atLimit + "\r\n" + part + "\r\n--b--\r\n", {}},
      {"closing delimiter first, at the limit",
       "--b--" + atLimit + "\r\n--b\r\n" + part + "\r\n--b--\r\n",
       {}},
      {"bare line feeds at the limit",
       "--b" + atLimit + "\nContent-Disposition: form-data; name=\"a\"\n\nv\n--b--\n",
       {{"a", "v"}}},
  };
  for (const Case& c : cases) {
    // Pieces of 1027 bytes end the first one right after "--b" and 1024 blanks, at the limit with
    // the line break still to come. The largest size feeds the body whole.
    for (std::size_t chunk : {1, 7, 100, 1027, 1 << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(chunk));
      web::MultipartParser p;
      p.start("b");
      for (std::size_t i = 0; i < c.body.size(); i += chunk) p.feed(c.body.substr(i, chunk));
      // Holds for the rejected delimiters too, since all the bodies have a closing delimiter that
      // is accepted.
      EXPECT_TRUE(p.finished());
      EXPECT_EQ(p.values(), c.want);
    }
  }
}

// Over a socket: the connection reads what form values need before the
// handler runs, whatever the framing.
TEST(FormOverHttp, BodiesReachTheHandler) {
  const web::Router router = webtest::testRouter();
  webtest::TestServer server(router);
  // The query always carries b=q, so b in the answer shows which source won: "body" for the
  // url-encoded request, "q" for the multipart one.
  const auto post = [&](const std::string& headers, const std::string& body) {
    return webtest::roundTrip(server.port(), "POST /form?b=q HTTP/1.1\r\nHost: h\r\n" + headers +
                                                 "Content-Length: " + std::to_string(body.size()) +
                                                 "\r\n\r\n" + body);
  };
  EXPECT_EQ(post("Content-Type: application/x-www-form-urlencoded\r\n", "a=x+1&b=body").body,
            "a=x 1;b=body");
  EXPECT_EQ(post("Content-Type: multipart/form-data; boundary=zz\r\n",
                 multipartBody("zz", {{"name=\"a\"", "m"}, {"name=\"b\"", "m"}}))
                .body,
            "a=m;b=q");
  // Chunked framing.
  const webtest::Response chunked = webtest::roundTrip(
      server.port(),
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\na=c\r\n6\r\nhunked\r\n0\r\n\r\n");
  // The chunks "a=c" and "hunked" split the value in two, and it must come out joined. This target
  // has no query, so b is empty.
  EXPECT_EQ(chunked.body, "a=chunked;b=");
  // A large upload: a file part streamed past, a field after it.
  std::string upload =
      "--up\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  // 48 MiB, sent with its true Content-Length, so the server has to get through all of it to reach
  // the field behind.
  upload += std::string(48 << 20, 'F');
  upload += "\r\n--up\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nlast\r\n--up--\r\n";
  EXPECT_EQ(post("Content-Type: multipart/form-data; boundary=up\r\n", upload).body, "a=last;b=q");
  // Over the url-encoded limit: no body values, the query still works.
  std::string big = "a=big&x=";
  // Padding to one byte over the limit lengthens x alone, yet the complete pair a=big is lost with
  // it.
  big.resize(web::kMaxUrlEncodedBody + 1, 'x');
  EXPECT_EQ(post("Content-Type: application/x-www-form-urlencoded\r\n", big).body, "a=;b=q");
}

// Requests on one connection each see their own values alone, whichever
// source the one before took them from.
TEST(FormOverHttp, ValuesDoNotCarryOverToTheNextRequest) {
  const web::Router router = webtest::testRouter();
  webtest::TestServer server(router);
  webtest::Client client(server.port());
  // Without a connection none of the exchanges below would mean anything, so the test ends here.
  ASSERT_TRUE(client.connected());
  const auto post = [](const std::string& type, const std::string& body) {
    return "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The order matters: a request with values is followed by one that lacks some or all of them, so
  // a leftover would show. If a=u outlived its request, the next answer would be "a=u;b=3" instead
  // of "a=;b=3".
  const std::pair<std::string, std::string> exchanges[] = {
      {webtest::get("/form?a=1&b=2"), "a=1;b=2"},
      {webtest::get("/form"), "a=;b="},
      {post("application/x-www-form-urlencoded", "a=u"), "a=u;b="},
      {webtest::get("/form?b=3"), "a=;b=3"},
      {post("multipart/form-data; boundary=zz", multipartBody("zz", {{"name=\"b\"", "m"}})),
       "a=;b=m"},
      {webtest::get("/form"), "a=;b="},
  };
  for (const auto& [request, expected] : exchanges) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(client.send(request));
    // Each response is read before the next request is sent, so an answer is matched to its own
    // request.
    const webtest::Response r = client.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
}

}  // namespace
