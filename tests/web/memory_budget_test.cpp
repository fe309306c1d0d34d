// The server's memory budget: how it is derived, how connections wait for it
// and are refused past their time limit; the body time limit; redirects too
// long to send.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/web/fake_cgroup_tree.hpp"
#include "tests/web/http_test_support.hpp"
#include "tests/web/test_routes.hpp"
#include "web/limits.hpp"
#include "web/memory_budget.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::Client;
using webtest::Response;
using webtest::TestServer;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// ---------------------------------------------------------------------------
// Where the process's memory limit comes from.

TEST(ProcessMemoryLimit, ComesFromTheTightestCgroupAboveTheProcessOrPhysicalMemory) {
  struct Case {
    const char* what;
    std::vector<webtest::CgroupFile> files;
    std::uint64_t expected;
  };
  constexpr std::uint64_t kPhysical = 8192 * kMiB;
  const std::vector<Case> cases = {
      {"no cgroup file at all", {}, kPhysical},
      {"v2, limit on the process's own group",
       {{"proc-self-cgroup", "0::/system.slice/fiocco.service\n"},
        {"v2/system.slice/fiocco.service/memory.max", "536870912\n"}},
       512 * kMiB},
      {"v2, a parent's limit is tighter",
       {{"proc-self-cgroup", "0::/a/b\n"},
        {"v2/a/b/memory.max", "max\n"},
        {"v2/a/memory.max", "268435456\n"}},
       256 * kMiB},
      {"v2, no limit anywhere",
       {{"proc-self-cgroup", "0::/a\n"}, {"v2/a/memory.max", "max\n"}},
       kPhysical},
      {"v1, memory among other controllers",
       {{"proc-self-cgroup", "5:cpu,cpuacct:/x\n4:memory:/user/fiocco\n1:name=systemd:/x\n"},
        {"v1-memory/user/fiocco/memory.limit_in_bytes", "536870912\n"},
        {"v1-memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       512 * kMiB},
      {"v1, the group's own directory is not visible: the root's limit",
       {{"proc-self-cgroup", "4:memory:/elsewhere\n"},
        {"v1-memory/memory.limit_in_bytes", "1073741824\n"}},
       1024 * kMiB},
      {"a cgroup limit above physical memory",
       {{"proc-self-cgroup", "0::/\n"}, {"v2/memory.max", "17179869184\n"}},
       kPhysical},
      {"an unreadable value is no limit",
       {{"proc-self-cgroup", "0::/a\n"}, {"v2/a/memory.max", "lots\n"}},
       kPhysical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const webtest::FakeCgroupTree tree(c.files);
    const web::MemorySources sources{tree.path("proc-self-cgroup"), tree.path("v2"),
                                     tree.path("v1-memory"), kPhysical};
    EXPECT_EQ(web::processMemoryLimit(sources), c.expected);
  }
}

TEST(ProcessMemoryLimit, IsThePhysicalMemoryWhenTheSystemSetsNoLimit) {
  const web::MemorySources none{"/nonexistent/cgroup", "/nonexistent", "/nonexistent", 0};
  const std::uint64_t physical = web::processMemoryLimit(none);
  EXPECT_EQ(physical, static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE)));
}

TEST(MemoryBudgetFor, LeavesTheServerAQuarterAndItsOwnRoom) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t budget;
  };
  const std::vector<Case> cases = {
      {512 * kMiB, 352 * kMiB},    // 512 - 128 - 32
      {8192 * kMiB, 6112 * kMiB},  // 8192 - 2048 - 32
      {64 * kMiB, 16 * kMiB},      // never less than a quarter
      {16 * kMiB, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(web::memoryBudgetFor(c.limit), c.budget);
  }
}

// ---------------------------------------------------------------------------
// The account itself.

TEST(MemoryBudget, TakesWhatFitsForcesWhatIsHeldAndGivesBack) {
  web::MemoryBudget budget(1000);
  EXPECT_TRUE(budget.tryTake(600));
  EXPECT_FALSE(budget.tryTake(401));
  EXPECT_EQ(budget.used(), 600u);
  {
    web::BudgetShare share(budget);
    EXPECT_TRUE(share.tryRaise(400));
    EXPECT_FALSE(share.tryRaise(401));
    EXPECT_EQ(share.held(), 400u);
    share.set(700);  // already held: taken past the limit
    EXPECT_TRUE(budget.overdrawn());
    share.set(100);
    EXPECT_FALSE(budget.overdrawn());
    EXPECT_EQ(budget.used(), 700u);
  }
  EXPECT_EQ(budget.used(), 600u);  // the share gave back what it held
  budget.give(600);
  EXPECT_EQ(budget.used(), 0u);
}

// A waiter on one thread is woken by room given back on another; one whose
// deadline passes first gets false.
TEST(MemoryBudget, WaitersAreWokenByRoomGivenBackOrGiveUpAtTheirDeadline) {
  web::MemoryBudget budget(100);
  ASSERT_TRUE(budget.tryTake(100));
  boost::asio::io_context context;
  int woken = -1;
  int late = -1;
  const auto far = std::chrono::steady_clock::now() + 30s;
  const auto near = std::chrono::steady_clock::now() + 50ms;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { woken = co_await budget.take(40, far); },
      boost::asio::detached);
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { late = co_await budget.take(90, near); },
      boost::asio::detached);
  std::thread giver([&] {
    std::this_thread::sleep_for(200ms);
    budget.give(50);
  });
  context.run();
  giver.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(late, 0);
}

// Room is granted in the order it was asked: an ask that does not fit holds
// back those behind it, even when theirs would, until room gathers for it or
// it gives up; and no one passes the waiters with tryTake.
TEST(MemoryBudget, RoomIsGrantedInTheOrderItWasAsked) {
  struct Ask {
    std::size_t n;
    std::chrono::milliseconds patience;
  };
  struct Case {
    const char* what;
    std::size_t held;  // of a limit of 100, before the asks
    std::vector<Ask> asks;
    std::vector<std::size_t> gives;  // given back once all are waiting
    std::vector<int> granted;        // the asks granted, in order
  };
  const std::vector<Case> cases = {
      {"a large ask is not passed by smaller ones behind it",
       100,
       {{60, 300ms}, {10, 300ms}, {10, 300ms}},
       {30, 40},
       {0, 1}},
      {"room given back a little at a time gathers for the first",
       100,
       {{50, 300ms}, {5, 300ms}},
       {20, 20, 20},
       {0, 1}},
      {"one that gives up lets those behind it go", 100, {{80, 50ms}, {20, 300ms}}, {30}, {1}},
      {"asks that fit at once are granted in order",
       40,
       {{30, 300ms}, {30, 300ms}, {10, 300ms}},
       {},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::MemoryBudget budget(100);
    ASSERT_TRUE(budget.tryTake(c.held));
    boost::asio::io_context context;
    std::vector<int> order;
    // Parameters, not captures: they live in the coroutine's frame.
    auto asker = [&](Ask ask, int i) -> boost::asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + ask.patience;
      const bool taken = co_await budget.take(ask.n, deadline);
      if (taken) order.push_back(i);
    };
    for (std::size_t i = 0; i < c.asks.size(); ++i) {
      boost::asio::co_spawn(context, asker(c.asks[i], static_cast<int>(i)), boost::asio::detached);
      // Each is listed before the next asks (restarted: a poll that ran
      // out of work leaves the context stopped).
      context.restart();
      context.poll();
    }
    for (const std::size_t n : c.gives) {
      budget.give(n);
      context.restart();
      context.poll();
      // Room that fits is not taken past those waiting.
      if (budget.waiting() && budget.used() < budget.limit()) {
        EXPECT_FALSE(budget.tryTake(1));
      }
    }
    context.restart();
    context.run();
    EXPECT_EQ(order, c.granted);
    std::size_t taken = c.held;
    for (const int i : order) taken += c.asks[i].n;
    for (const std::size_t n : c.gives) taken -= n;
    EXPECT_EQ(budget.used(), taken);  // what gave up took nothing
  }
}

// ---------------------------------------------------------------------------
// Through the server.

// True when something (an answer, or the close) arrives within `seconds`.
bool somethingArrives(const Client& c, double seconds) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(seconds * 1000)) > 0;
}

// A head of about `bytes`, not yet ended.
std::string unfinishedHead(std::string_view target, std::size_t bytes) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(bytes, 'a');
}

// A request with a large head whose form body is slow to come: it holds its
// memory until the body arrives.
std::string slowFormHead(std::size_t pad) {
  return "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\nX-Pad: " +
         std::string(pad, 'p') + "\r\n\r\n";
}

// One connection holds most of the budget while its body is slow to come: a
// second, whose head is large, stops reading until the first is answered and
// gives its memory back.
TEST(MemoryBudgetServer, AReadingConnectionPausesUntilAnotherGivesBack) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  options.memoryBudget = 2 << 20;
  TestServer server(router, options);

  Client holder(server.port());
  ASSERT_TRUE(holder.send(slowFormHead(600 << 10)));
  std::this_thread::sleep_for(300ms);  // its head is read before the second comes
  Client second(server.port());
  ASSERT_TRUE(second.send(unfinishedHead("/echo?second", 600 << 10) + "\r\n\r\n"));
  EXPECT_FALSE(somethingArrives(second, 0.5));  // complete, yet not read

  ASSERT_TRUE(holder.send("a=1"));
  EXPECT_EQ(holder.read().body, "a=1;b=");
  const Response r = second.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo ?second");
}

// More form bodies than the budget has room for at once, all sent in full
// at the same moment: each waits for its form's room before its bytes are
// read, holding nothing meanwhile, and every one is answered in turn, none
// refused at the body's time limit.
TEST(MemoryBudgetServer, FormBodiesBeyondTheRoomAreAllServedInTurn) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  options.memoryBudget = 5 << 20;  // room for two of these bodies at once
  options.bodyTimeout = 3s;
  TestServer server(router, options);

  const std::string value(1 << 20, 'x');
  const std::string body = "a=" + value;
  const std::string request =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kClients = 6;
  std::vector<int> statuses(kClients, 0);
  std::vector<bool> whole(kClients, false);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(server.port());
      if (!c.send(request)) return;
      const Response r = c.read();
      statuses[i] = r.status;
      whole[i] = r.body == "a=" + value + ";b=";
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], 200);
    EXPECT_TRUE(whole[i]);
  }
}

// The answer of a server without room: 503, when to come back, closed.
void expectBusy(const Response& refused) {
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), std::to_string(web::kBusyRetryAfterSeconds));
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_EQ(refused.body, "503 Service Unavailable");
}

// A connection that waits for room past its head's time limit is refused
// with 503 and told when to come back; the one holding the room is served
// once its body comes.
TEST(MemoryBudgetServer, WaitingPastTheTimeLimitIsAnswered503WithRetryAfter) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  options.memoryBudget = 2 << 20;
  options.headTimeout = 400ms;
  TestServer server(router, options);

  Client holder(server.port());
  ASSERT_TRUE(holder.send(slowFormHead(600 << 10)));
  std::this_thread::sleep_for(300ms);
  Client waiter(server.port());
  ASSERT_TRUE(waiter.send(unfinishedHead("/echo", 600 << 10) + "\r\n\r\n"));

  expectBusy(waiter.read());

  ASSERT_TRUE(holder.send("a=2"));
  EXPECT_EQ(holder.read().body, "a=2;b=");
  // With the room given back, a small request is served as ever.
  EXPECT_EQ(webtest::roundTrip(server.port(), webtest::get("/echo")).body, "GET /echo ?");
}

// A form body that could never fit the budget is refused with 503 as soon
// as its head is read, unread, rather than left waiting for room until its
// body's time limit: the limit here is far beyond what the client waits.
TEST(MemoryBudgetServer, AFormThatCouldNeverFitIsRefusedAtOnce) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  options.memoryBudget = 1 << 20;
  options.bodyTimeout = 60s;
  TestServer server(router, options);

  Client c(server.port());
  ASSERT_TRUE(
      c.send("POST /form HTTP/1.1\r\nHost: h\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: " +
             std::to_string(2 << 20) + "\r\n\r\n"));
  expectBusy(c.read());
}

// What fits the budget is answered exactly as by a server with the budget
// derived from the machine: heads in several reads, form bodies, redirects.
TEST(MemoryBudgetServer, RequestsWithinTheBudgetAreAnsweredAsWithout) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions small;
  small.memoryBudget = 4 << 20;
  TestServer budgeted(router, small);
  TestServer derived(router);

  const std::string body(200 << 10, 'x');
  const std::vector<std::string> requests = {
      webtest::get("/echo?a=1"),
      webtest::get("/echo", "X-Pad: " + std::string(300 << 10, 'p') + "\r\n"),
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
          std::to_string(body.size() + 2) + "\r\n\r\na=" + body,
      webtest::get("/./echo?" + std::string(7000, 'q')),
  };
  auto withoutDate = [](const Response& r) {
    std::string text = r.statusLine + "\n";
    for (const auto& [name, value] : r.headers) {
      if (name != "Date") text += name + ": " + value + "\n";
    }
    return text + r.body;
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    const Response a = webtest::roundTrip(budgeted.port(), request);
    const Response b = webtest::roundTrip(derived.port(), request);
    EXPECT_NE(a.status, 0);
    EXPECT_EQ(withoutDate(a), withoutDate(b));
  }
}

// A head followed by a body that stops coming is answered 408 once the body
// has paused for the body timeout; an idle keep-alive connection has no
// such limit.
TEST(BodyTimeout, ABodyThatStopsComingIsAnswered408AndClosed) {
  const web::Router router = webtest::testRouter();
  web::ServerOptions options;
  options.bodyTimeout = 300ms;
  TestServer server(router, options);

  Client idle(server.port());
  ASSERT_TRUE(idle.send(webtest::get("/echo")));
  EXPECT_EQ(idle.read().status, 200);

  Client stalled(server.port());
  ASSERT_TRUE(stalled.send(
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\na=1"));
  // Bytes that keep coming keep it going.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(stalled.send("2"));
  }
  const Response r = stalled.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(stalled.peerClosed(2));

  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(idle.send(webtest::get("/echo?again")));
  EXPECT_EQ(idle.read().body, "GET /echo ?again");
}

// A redirect to the clean path keeps the query; past the bound on Location
// the request is refused with 414 and the connection closed.
TEST(RedirectBound, ALocationPastTheBoundIsRefused414) {
  const web::Router router = webtest::testRouter();
  TestServer server(router);
  struct Case {
    std::string target;
    int status;
  };
  // "/echo?" and the query make the Location.
  const std::size_t atBound = web::kMaxRedirectLocation - 6;
  const std::vector<Case> cases = {
      {"/./echo?" + std::string(atBound, 'q'), 301},
      {"/./echo?" + std::string(atBound + 1, 'q'), 414},
      {"/./x?" + std::string(1 << 20, '&'), 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.size());
    Client client(server.port());
    ASSERT_TRUE(client.send(webtest::get(c.target)));
    const Response r = client.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location").size(), web::kMaxRedirectLocation);
    } else {
      EXPECT_FALSE(r.has("Location"));
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_EQ(r.body, "414 URI Too Long");
    }
  }
}

}  // namespace
