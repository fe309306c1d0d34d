// Many connections at once: idle ones closed, the oldest first, to make room
// for new ones; running out of memory on one connection costing that one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"

namespace {

using webtest::Client;
using webtest::TestServer;

// A connection whose request was answered: idle, waiting for the next.
void makeIdle(Client& c, const std::string& name) {
  ASSERT_TRUE(c.send(webtest::get("/echo?" + name)));
  ASSERT_EQ(c.read().body, "GET /echo ?" + name);
}

// Served again: the connection was kept.
void expectServed(Client& c, const std::string& name) {
  ASSERT_TRUE(c.send(webtest::get("/echo?" + name)));
  EXPECT_EQ(c.read().body, "GET /echo ?" + name);
}

// With one thread allowed three connections, each new one closes the
// oldest idle connection; one inside a request's head is never closed.
TEST(IdleConnections, AtTheThreadsLimitNewConnectionsCloseTheOldestIdle) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options = webtest::onThreads(1);
  options.maxConnectionsPerThread = 3;
  TestServer server(router, options);

  Client a(server.port());
  makeIdle(a, "a");
  Client busy(server.port());
  ASSERT_TRUE(busy.send("GET /echo?busy HTTP/1.1\r\n"));
  Client b(server.port());
  makeIdle(b, "b");

  // Each arrival, with three open, closes the oldest of those idle.
  const struct {
    const char* arriving;
    Client* closed;
  } steps[] = {{"c", &a}, {"d", &b}};
  std::vector<std::unique_ptr<Client>> arrived;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arriving);
    arrived.push_back(std::make_unique<Client>(server.port()));
    makeIdle(*arrived.back(), step.arriving);
    EXPECT_TRUE(step.closed->peerClosed());
  }
  // c is now the oldest idle one.
  Client e(server.port());
  makeIdle(e, "e");
  EXPECT_TRUE(arrived[0]->peerClosed());
  expectServed(*arrived[1], "d-again");
  ASSERT_TRUE(busy.send("Host: x\r\n\r\n"));
  EXPECT_EQ(busy.read().body, "GET /echo ?busy");
  EXPECT_TRUE(server.logLines().empty());
}

// Out of descriptors, accept fails: the oldest idle connection is closed at
// once and the new one served, with nothing to log.
TEST(IdleConnections, OutOfDescriptorsTheOldestIdleMakesRoom) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions oneListener;
  oneListener.networkThreads = 1;
  TestServer server(router, oneListener);
  // Every code path runs once while descriptors are plenty (the sanitizers
  // need some on first use): a connection's end too, which a second answer
  // on another connection shows to be past.
  webtest::roundTrip(server.port(), webtest::get("/echo"));
  Client a(server.port());
  makeIdle(a, "a");
  Client b(server.port());
  makeIdle(b, "b");
  expectServed(b, "b");
  // Busy with a request held at the gate, on a path run once before.
  Client busy(server.port());
  ASSERT_TRUE(busy.send(webtest::get("/worker")));
  ASSERT_EQ(busy.read().body, "worker");
  webtest::closeGate();
  ASSERT_TRUE(busy.send(webtest::get("/gate")));

  bool connected = false;
  bool sent = false;
  std::string answer;
  {
    const webtest::DescriptorsExhausted exhausted;
    Client c(server.port());
    connected = c.connected();
    sent = c.send(webtest::get("/echo?c"));
    answer = c.read().body;
  }

  ASSERT_TRUE(connected && sent);
  EXPECT_EQ(answer, "GET /echo ?c");
  EXPECT_TRUE(a.peerClosed());
  expectServed(b, "b-again");
  webtest::openGate();
  EXPECT_EQ(busy.read().body, "through");
  EXPECT_TRUE(server.logLines().empty());
}

// Memory running out while serving one connection, in a handler or in the
// connection's own steps (here its log line for a query with ';'), closes
// that connection alone: its client sees the end, the others are served,
// and the log says why.
TEST(AllocationFailure, ClosesOnlyTheConnectionItHappenedOn) {
  const web::Router router = webtest::testRouter();
  std::mutex mutex;
  std::vector<std::string> lines;
  web::ServerOptions options = webtest::onThreads(1);
  options.log = [&](std::string_view line) {
    if (line.find("semicolon") != std::string_view::npos) throw std::bad_alloc();
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  TestServer server(router, options);
  const struct {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/nomemory", "http: handler for /nomemory failed: std::bad_alloc\n"},
      {"/echo?a=1;b=2", "http: connection dropped: std::bad_alloc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    Client other(server.port());
    makeIdle(other, "before");
    Client failing(server.port());
    ASSERT_TRUE(failing.send(webtest::get(c.target)));
    EXPECT_TRUE(failing.peerClosed());
    expectServed(other, "after");
    Client fresh(server.port());
    expectServed(fresh, "fresh");
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), c.logged);
  }
}

}  // namespace
