#pragma once

// Handlers that show what the web layer gave them, for the HTTP tests.

#include "web/router.hpp"

namespace webtest {

// "/echo": "<method> <path> ?<raw query>".
// "/page": a small HTML page, starting with whitespace.
// "/form": "a=<a>;b=<b>" from the form values.
// "/value": the form value named by the X-Key header, as it is.
// "/count": counts its calls (see handlerRuns()) and answers "counted".
// "/empty": writes nothing.  "/typed": sets text/css, writes "<html>".
// "/sniff": writes the bytes given in hex by the form value "hex".
// "/nocontent": status 204.  "/throw": throws.  "/nomemory": throws
// std::bad_alloc.
// "/gate" (Worker): waits until openGate(), then answers "through".
// "/worker" (Worker): answers "worker".
// "/thread": the id of the thread it runs on.
// "/watch?ms=N" (Worker, estimated at N ms, default 1): counts its
// readying and its start, then waits for openGate() while asking every
// millisecond whether its client has gone (at most 30 s); answers
// "stayed", or, told that its client has gone, counts that and stops
// without an answer.
// "/step?wait=K" (Worker): counts its readying (stepsReadied()), then waits
// until advanceStep() has been called K times since resetSteps() (at most
// 30 s) and answers "step K", or "timed out".
// "/classified": the same, on a worker when the form value "where" is
// "worker" or "throw" (the classifier then throws), else inline.
// The routes not marked (Worker) run on the network thread.
web::Router testRouter();

struct WatchCounts {
  int readied;  // requests placed on the network thread
  int started;  // handlers started on a worker
  int sawGone;  // handlers that were told their client had gone
  long asked;   // questions asked by all of them
};
WatchCounts watchCounts();
void resetWatchCounts();

int stepsReadied();
void resetSteps();
void advanceStep();

int handlerRuns();
void resetHandlerRuns();
void closeGate();
void openGate();

}  // namespace webtest
