/*
 * Fills a ResponseWriter with complete replies: headers are set first, then the status is written,
 * then the body if there is one. Redirects and refusals build their text here, while the other
 * error replies go through error(). A refusal resets the writer first; the others add to it as it
 * stands.
 */
#include "web/own_answers.hpp"

#include <string>

#include "web/limits.hpp"
#include "web/response_head.hpp"
#include "web/url.hpp"

namespace web {

void answerOptionsStar(ResponseWriter& w) { w.writeHeader(200); }

bool answerRedirect(ResponseWriter& w, std::string_view cleanPath, std::string_view rawQuery,
                    bool withBody) {
  std::string location;
  appendEscapedPath(cleanPath, location);
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  // Checked before the writer is touched, so the caller can still answer otherwise; the length
  // counts escapes and query.
  if (location.size() > kMaxRedirectLocation) return false;
  w.setHeader("Location", location);
  if (withBody) w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (withBody) {
    std::string body = "<a href=\"";
    // The query joined location as it came, so the whole is escaped before entering the quoted
    // attribute.
    appendHtmlEscaped(location, body);
    body.append("\">Moved Permanently</a>.\n");
    w.write(body);
  }
  return true;
}

void answerNotFound(ResponseWriter& w) { error(w, "404 page not found", 404); }

void answerPreconditionFailed(ResponseWriter& w, int status) {
  // 304 carries what a 200 would of Content-Location, Date, ETag, Vary,
  // Cache-Control and Expires (RFC 9110, 15.4.5): here the Date alone.
  if (status == 304) {
    w.writeHeader(304);
  } else {
    error(w, "412 Precondition Failed", status);
  }
}

void answerBusy(ResponseWriter& w, std::chrono::seconds retryAfter) {
  w.setHeader("Retry-After", std::to_string(retryAfter.count()));
  error(w, "503 Service Unavailable", 503);
}

void answerRefusal(ResponseWriter& w, Refusal refusal) {
  const auto [status, words] = answerTo(refusal);
  w.reset();
  std::string text = std::to_string(status);
  text.push_back(' ');
  text.append(reasonPhrase(status));
  // Without words a 400 reads "400 Bad Request", with no trailing colon.
  if (!words.empty()) text.append(": ").append(words);
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  if (status == 503) w.setHeader("Retry-After", std::to_string(kBusyRetryAfterSeconds));
  w.writeHeader(status);
  w.write(text);
}

}  // namespace web
