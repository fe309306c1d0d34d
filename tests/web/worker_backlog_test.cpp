// The worker pool's bounded backlog: its arithmetic, and 503 with
// Retry-After past it, the connection kept and later requests served.

#include "web/worker_backlog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::Client;

TEST(WorkerBacklogTest, AdmitsWithinTheBoundAndAnythingWhenEmpty) {
  web::WorkerBacklog backlog(1000ms, 2);  // 2 s in all
  struct Step {
    bool admit;  // admit, else release
    std::chrono::microseconds work;
    bool taken;
    long retryAfterSeconds;  // afterwards
  };
  const Step steps[] = {
      {true, 5s, true, 3},      // more than the bound, into an empty backlog
      {true, 1us, false, 3},    // nothing more past the bound
      {false, 5s, true, 1},     // empty again
      {true, 1500ms, true, 1},  // 0.75 s a worker
      {true, 500ms, true, 1},   // exactly the bound
      {true, 1us, false, 1},   {false, 500ms, true, 1},  {true, 400ms, true, 1},
      {true, 100ms, true, 1},  {true, 1us, false, 1},    {false, 1500ms, true, 1},
      {true, 1500ms, true, 1}, {true, 2500ms, false, 1},  // 0.5 + 2.5 > 2
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.work.count()) + (s.admit ? " us admitted" : " us released"));
    if (s.admit) {
      EXPECT_EQ(backlog.admit(s.work), s.taken);
    } else {
      backlog.release(s.work);
    }
    EXPECT_EQ(backlog.retryAfter().count(), s.retryAfterSeconds);
  }
}

// Waits, at most 10 s, until `count` of the watch counts reaches `n`.
bool waitFor(int webtest::WatchCounts::*count, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (webtest::watchCounts().*count < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Past the bound a request for more work is answered at once with 503 and
// Retry-After, on a connection that stays open and serves what follows;
// once the work is done, the same request is served.
TEST(WorkerBacklogTest, PastTheBoundAnswers503AndKeepsTheConnection) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options = webtest::onThreads(1, 1);
  options.workerBacklog = 10ms;
  webtest::TestServer server(router, options);
  webtest::resetWatchCounts();
  webtest::closeGate();

  Client first(server.port());
  ASSERT_TRUE(first.send(webtest::get("/watch?ms=8")));
  ASSERT_TRUE(waitFor(&webtest::WatchCounts::started, 1));

  Client c(server.port());
  for (const char* target : {"/watch?ms=8", "/watch?ms=3"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.send(webtest::get(target)));
    const webtest::Response refused = c.read();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_FALSE(refused.has("Connection"));
    EXPECT_EQ(refused.body, "503 Service Unavailable\n");
  }
  // Pages never wait behind the workers.
  ASSERT_TRUE(c.send(webtest::get("/echo")));
  EXPECT_EQ(c.read().body, "GET /echo ?");
  // Within the bound: queued while the first still runs. Admission follows
  // the readying on the one network thread, before the first's work is
  // given back there.
  ASSERT_TRUE(c.send(webtest::get("/watch?ms=2")));
  ASSERT_TRUE(waitFor(&webtest::WatchCounts::readied, 4));
  webtest::openGate();
  EXPECT_EQ(first.read().body, "stayed");
  EXPECT_EQ(c.read().body, "stayed");
  // The backlog is empty again: even work over the bound is taken.
  for (const char* target : {"/watch?ms=8", "/watch?ms=50"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.send(webtest::get(target)));
    const webtest::Response r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "stayed");
  }
  EXPECT_EQ(webtest::watchCounts().started, 4);
}

}  // namespace
