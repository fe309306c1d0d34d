// Work for a client that has gone: not started, or stopped when the handler
// asks, and the connection dropped with the requests queued behind it; a
// client that only half-closed still gets its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"

namespace {

using webtest::Client;
using webtest::TestServer;

// Waits, at most 10 s, for `done`; whether it came.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ClientGone : public ::testing::Test {
 protected:
  ClientGone() : router_(webtest::testRouter()), server_(router_, webtest::onThreads(1, 1)) {
    webtest::resetHandlerRuns();
    webtest::resetWatchCounts();
    webtest::closeGate();
  }
  ~ClientGone() override { webtest::openGate(); }

  std::uint16_t port() const { return server_.port(); }
  web::Router router_;
  TestServer server_;
};

// The handler is told that its reset client has gone and stops; the
// request pipelined behind it is never served.
TEST_F(ClientGone, ResetWhileTheHandlerRunsStopsItAndDropsTheQueuedRequests) {
  {
    Client c(port());
    ASSERT_TRUE(c.send(webtest::get("/watch") + webtest::get("/count")));
    ASSERT_TRUE(waitFor([] { return webtest::watchCounts().started == 1; }));
    c.resetClose();
  }
  ASSERT_TRUE(waitFor([] { return webtest::watchCounts().sawGone == 1; }));
  webtest::openGate();
  // The next client is served, on the same threads, after the dropped one.
  EXPECT_EQ(webtest::roundTrip(port(), webtest::get("/echo")).body, "GET /echo ?");
  EXPECT_EQ(webtest::handlerRuns(), 0);
  EXPECT_EQ(webtest::watchCounts().started, 1);
}

// Work queued for a client that resets before a worker takes it up is
// never started, nor is what it pipelined behind it.
TEST_F(ClientGone, WorkQueuedForAResetClientIsNeverStarted) {
  Client busy(port());
  ASSERT_TRUE(busy.send(webtest::get("/watch")));
  ASSERT_TRUE(waitFor([] { return webtest::watchCounts().started == 1; }));
  {
    Client leaving(port());
    ASSERT_TRUE(leaving.send(webtest::get("/watch") + webtest::get("/count")));
    // Readied on the network thread: queued behind the busy worker.
    ASSERT_TRUE(waitFor([] { return webtest::watchCounts().readied == 2; }));
    leaving.resetClose();
  }
  webtest::openGate();
  EXPECT_EQ(busy.read().body, "stayed");
  // The one worker takes work in order: once this is answered, the work of
  // the client that left has been taken up and dropped.
  Client after(port());
  ASSERT_TRUE(after.send(webtest::get("/watch")));
  EXPECT_EQ(after.read().body, "stayed");
  const webtest::WatchCounts counts = webtest::watchCounts();
  EXPECT_EQ(counts.readied, 3);
  EXPECT_EQ(counts.started, 2);
  EXPECT_EQ(counts.sawGone, 0);
  EXPECT_EQ(webtest::handlerRuns(), 0);
}

// A client that ends its sending after its request (RFC 9112 9.6) may still
// read: its handler is never told it has gone, and the answer arrives.
TEST_F(ClientGone, HalfClosedClientIsStillThereAndGetsItsAnswer) {
  Client c(port());
  ASSERT_TRUE(c.send(webtest::get("/watch")));
  c.shutdownWrite();
  ASSERT_TRUE(waitFor([] { return webtest::watchCounts().started == 1; }));
  // The handler asks many times after the FIN has come.
  const long asked = webtest::watchCounts().asked;
  ASSERT_TRUE(waitFor([asked] { return webtest::watchCounts().asked > asked + 50; }));
  webtest::openGate();
  const webtest::Response r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "stayed");
  EXPECT_EQ(webtest::watchCounts().sawGone, 0);
  EXPECT_TRUE(c.peerClosed());
}

}  // namespace
