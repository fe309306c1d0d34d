/*
 * Checks the site's HTML handlers byte for byte against pages rebuilt here line by line. headLines
 * begins a page's list of lines, the builder for that page appends its own, and joinLines turns
 * the list into the expected text. The tests call the handlers directly, with no server running,
 * and compare body, status and content type. Whitespace counts: a changed indent or an added final
 * line feed fails a test.
 */
#include "site/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "site/address.hpp"
#include "tests/site/call_handler.hpp"

namespace {

using site::baseURL;
using site::formPage;
using site::natalePage;
using site::pippoPage;
using site::plutoPage;

using site_test::call;
using site_test::get;
using site_test::postForm;
using site_test::sentContentType;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// A page as its lines: joined by single line feeds, none after the last.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string page;
  // The separator goes before each line but the first, so {"a", "", "b"} gives "a\n\nb" and an
  // empty list gives an empty page.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) page += '\n';
    page += lines[i];
  }
  return page;
}

// Parentheses are needed: with braces the 10 would be taken as a character, giving a line feed and
// one space.
const std::string kSpaces10(10, ' ');
const std::string kSpaces12(12, ' ');

// The empty first entry makes the page open with a line feed, and the empty last one leaves a
// blank line before what the caller appends.
std::vector<std::string> headLines(const std::string& title, const std::string& heading) {
  return {"", kSpaces10 + "<!doctype html>", kSpaces12 + "<title>" + title + "</title>",
          kSpaces12 + "<h1>" + heading + "</h1>", ""};
}

std::string pippo() {
  auto lines = headLines("Pippo", "Pippo");
  lines.push_back(kSpaces12 + "<p>Ciao sono Pippo!");
  lines.push_back("");
  lines.push_back(
      kSpaces12 +
      "<p><img src=\"https://elefanti.files.wordpress.com/2013/01/elefante.jpg?w=240\">");
  return joinLines(lines);
}

std::string pluto() {
  auto lines = headLines("Pluto", "Pluto");
  lines.push_back(kSpaces12 + "<p>Ciao sono Pluto!");
  lines.push_back("");
  lines.push_back(kSpaces12 + "<p><img src=\"http://localhost:3000/nostraimmagine.png\">");
  return joinLines(lines);
}

std::string form() {
  auto lines = headLines("Form", "Valori da usare per il fiocco");
  // With no method given, a browser sends the fields by GET, so they reach /natale in the query
  // under the names of the inputs, liv and segm.
  lines.push_back("\t\t<form action=/natale>");
  lines.push_back(
      "\t\t\t<label for=\"liv\">Livello:</label><br>"
      "<input type=\"text\" id=\"liv\" name=\"liv\"><br>");
  lines.push_back(
      "\t\t\t<label for=\"segm\">Lunghezza segmento:</label><br>"
      "<input type=\"text\" id=\"segm\" name=\"segm\">");
  lines.push_back("\t\t\t<br><input type=\"submit\" value=\"Submit\">");
  lines.push_back("\t\t</form>");
  return joinLines(lines);
}

// Both values must already be percent-encoded, since they go into the picture's address as they
// are.
std::string natale(const std::string& livEncoded, const std::string& segmEncoded) {
  auto lines = headLines("Natale", "Natale");
  lines.push_back(kSpaces12 + "<p>Buon Natale con il fiocco di Koch!");
  lines.push_back("");
  lines.push_back(kSpaces12 + "<p><img src=\"http://localhost:3000/curvakoch.png?liv=" +
                  livEncoded + "&segm=" + segmEncoded + "\">");
  return joinLines(lines);
}

TEST(PagesTest, SiteAddressIsLoopbackPort3000) { EXPECT_EQ(baseURL, "http://localhost:3000"); }

struct FixedPage {
  const char* path;
  web::Handler handler;
  std::string want;
};

TEST(PagesTest, FixedPagesAreExactWhateverTheRequest) {
  const FixedPage pages[] = {
      {"/pippo", pippoPage, pippo()},
      {"/pluto", plutoPage, pluto()},
      {"/form", formPage, form()},
  };
  // Checks the expected text itself: ten lines of 357 characters in all and nine line feeds make
  // 366.
  EXPECT_EQ(form().size(), 366u);
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    const std::string path = page.path;
    // The page must not vary with query, form or method; even for HEAD the handler writes the full
    // body.
    const web::ResponseWriter responses[] = {
        get(page.handler, path),
        get(page.handler, path + "?liv=3&segm=10"),
        postForm(page.handler, path, "liv=3&segm=10"),
        call(page.handler, "HEAD", path),
    };
    for (const auto& w : responses) {
      EXPECT_EQ(w.body(), page.want);
      EXPECT_EQ(w.status(), 200);
      // Typed by sniffing the page, never by a header of the handler's.
      EXPECT_FALSE(w.hasHeader("Content-Type"));
      EXPECT_EQ(sentContentType(w), kHtml);
    }
  }
}

struct NataleCase {
  const char* query;  // as the browser sends it
  const char* liv;    // as the page must carry it on
  const char* segm;
};

TEST(NatalePageTest, CarriesValuesOnEncoded) {
  // Values are decoded and encoded again, not copied: 1%205 becomes "1 5" and then 1+5, and ~
  // comes out as %7E. In a%26b%3Dc the & must be encoded again, or segm would end at "a" in the
  // picture's address.
  const NataleCase cases[] = {
      {"", "", ""},
      {"liv=2&segm=10", "2", "10"},
      {"liv=&segm=", "", ""},
      {"segm=1.5", "", "1.5"},
      {"liv=1+5&segm=1%205", "1+5", "1+5"},  // a space either way
      {"liv=%2B1&segm=-2", "%2B1", "-2"},
      {"liv=%22%3E%3Cscript%3E&segm=a%26b%3Dc", "%22%3E%3Cscript%3E", "a%26b%3Dc"},
      {"liv='&segm=%27", "%27", "%27"},
      {"liv=*-._~&segm=a/b", "*-._%7E", "a%2Fb"},
      {"liv=%C3%A8&segm=%FF%00", "%C3%A8", "%FF%00"},
      {"liv=abc&segm=1e3", "abc", "1e3"},
      {"liv=1&liv=2&segm=3", "1", "3"},  // the first value given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string query = c.query;
    const auto w = get(natalePage, query.empty() ? "/natale" : "/natale?" + query);
    EXPECT_EQ(w.body(), natale(c.liv, c.segm));
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.hasHeader("Content-Type"));
    EXPECT_EQ(sentContentType(w), kHtml);
    // The same values posted as a form give the same page.
    EXPECT_EQ(postForm(natalePage, "/natale", query).body(), w.body());
  }
}

}  // namespace
