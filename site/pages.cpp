/*
 * Serves four HTML pages whose fixed text is put together at compile time. Three handlers ignore
 * the request and write one constant each. The fourth reads two form values and appends them,
 * encoded, between constant pieces, so the browser passes them on when it fetches the picture. The
 * form page leads to that handler.
 */
#include "site/pages.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "site/address.hpp"
#include "web/url.hpp"

namespace site {

namespace {

// Concatenates constant strings at compile time, so that pages which name
// baseURL are still constants.
template <const std::string_view&... Parts>
struct Joined {
  // Sized to exactly the sum of the parts, with no terminating null, so the length must travel
  // with the data. The fold over `+` needs at least one part.
  static constexpr auto storage = [] {
    std::array<char, (Parts.size() + ...)> out{};
    std::size_t at = 0;
    for (const std::string_view part : {Parts...}) {
      for (const char c : part) out[at++] = c;
    }
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};

constexpr std::string_view kPippoPage =
    "\n"
    "          <!doctype html>\n"
    "            <title>Pippo</title>\n"
    "            <h1>Pippo</h1>\n"
    "\n"
    "            <p>Ciao sono Pippo!\n"
    "\n"
    "            <p><img src=\"https://elefanti.files.wordpress.com/2013/01/elefante.jpg?w=240\">";

constexpr std::string_view kPlutoHead =
    "\n"
    "          <!doctype html>\n"
    "            <title>Pluto</title>\n"
    "            <h1>Pluto</h1>\n"
    "\n"
    "            <p>Ciao sono Pluto!\n"
    "\n"
    "            <p><img src=\"";
constexpr std::string_view kPlutoTail = "/nostraimmagine.png\">";
// The parts are template arguments taken by reference, so each must be a named object with static
// storage.
constexpr std::string_view kPlutoPage = Joined<kPlutoHead, baseURL, kPlutoTail>::value;

// The input names `liv` and `segm` must match those natalePage reads; with no method given, the
// browser sends them in the query string.
constexpr std::string_view kFormPage =
    "\n"
    "          <!doctype html>\n"
    "            <title>Form</title>\n"
    "            <h1>Valori da usare per il fiocco</h1>\n"
    "\n"
    "\t\t<form action=/natale>\n"
    "\t\t\t<label for=\"liv\">Livello:</label><br>"
    "<input type=\"text\" id=\"liv\" name=\"liv\"><br>\n"
    "\t\t\t<label for=\"segm\">Lunghezza segmento:</label><br>"
    "<input type=\"text\" id=\"segm\" name=\"segm\">\n"
    "\t\t\t<br><input type=\"submit\" value=\"Submit\">\n"
    "\t\t</form>";
// An edit that changes the page's length stops the build here.
static_assert(kFormPage.size() == 366);

constexpr std::string_view kNataleHead =
    "\n"
    "          <!doctype html>\n"
    "            <title>Natale</title>\n"
    "            <h1>Natale</h1>\n"
    "\n"
    "            <p>Buon Natale con il fiocco di Koch!\n"
    "\n"
    "            <p><img src=\"";
constexpr std::string_view kNataleImage = "/curvakoch.png?liv=";
constexpr std::string_view kNataleUpToLevel = Joined<kNataleHead, baseURL, kNataleImage>::value;
constexpr std::string_view kNataleBetween = "&segm=";
constexpr std::string_view kNataleTail = "\">";

}  // namespace

void pippoPage(web::ResponseWriter& w, web::Request&) { w.write(kPippoPage); }

void plutoPage(web::ResponseWriter& w, web::Request&) { w.write(kPlutoPage); }

void formPage(web::ResponseWriter& w, web::Request&) { w.write(kFormPage); }

void natalePage(web::ResponseWriter& w, web::Request& r) {
  // The level is looked up before the segment.
  const std::string& liv = r.formValue("liv");
  const std::string& segm = r.formValue("segm");
  std::string& page = w.bodyToAppendTo();
  page.append(kNataleUpToLevel);
  // Form encoding turns an "&" typed into the level into "%26", so it cannot start another
  // parameter of the picture's URL.
  web::appendFormEncoded(liv, page);
  page.append(kNataleBetween);
  web::appendFormEncoded(segm, page);
  page.append(kNataleTail);
}

}  // namespace site
