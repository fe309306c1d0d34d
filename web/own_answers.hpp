#pragma once

// The answers the server makes itself, in no route's place: to OPTIONS *, a
// redirect to a clean path, 404, a failed precondition, a full worker pool,
// and the refusal of a request it cannot serve. Each is written to the
// exchange's ResponseWriter as a handler's answer is, and goes out the same
// way.

#include <chrono>
#include <string_view>

#include "web/refusal.hpp"
#include "web/response_writer.hpp"

namespace web {

// OPTIONS * (RFC 9110, 9.3.7): 200, no body.
void answerOptionsStar(ResponseWriter& w);

// 301 to the clean path, with the query as it came; a page with the link
// when `withBody` (GET and HEAD). False, with nothing written, when the
// Location would be longer than kMaxRedirectLocation (RFC 9110, 4.1).
bool answerRedirect(ResponseWriter& w, std::string_view cleanPath, std::string_view rawQuery,
                    bool withBody);

void answerNotFound(ResponseWriter& w);

// A precondition that failed (RFC 9110, 13.2.2): 304 or 412.
void answerPreconditionFailed(ResponseWriter& w, int status);

// 503 with Retry-After: too much work waits for the worker pool (RFC 9110,
// 15.6.4, 10.2.3); the connection stays.
void answerBusy(ResponseWriter& w, std::chrono::seconds retryAfter);

// "400 Bad Request: words" as plain text (answerTo), what was written
// before forgotten.
void answerRefusal(ResponseWriter& w, Refusal refusal);

}  // namespace web
