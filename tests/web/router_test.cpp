/*
 * Checks how a route settles where its handler runs, and that the handler then runs whatever was
 * settled. A test builds a request from parts, finds the route by the path without its query,
 * readies it into a call, and reads the dispatch, the work estimate or the failure flag off that
 * call. The fixture registers its routes anew for each test and resets two file-wide variables
 * that the chooser and the handler write. No server takes part: a call placed on the workers is
 * still run directly on the test's own thread.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace {

// A route that chooses where it runs from its request: "n" is a number, on
// the workers past 100 and estimated at n microseconds there; "n=throw"
// makes both the chooser and the handler fail. Both count their runs.
int chosen = 0;
// Holds the last number handled, not a tally. -1 means that no handler got as far as reading its
// number; no request here carries -1, so it cannot be mistaken for a result.
int lastHandled = -1;

// An absent "n" comes back as empty text and is read as 0, because std::stol throws on an empty
// string. The "/number" row below depends on this to run inline and answer "0".
long readNumber(web::Request& r) {
  const std::string& text = r.formValue("n");
  if (text == "throw") throw std::runtime_error("unreadable");
  return std::stol(text.empty() ? "0" : text);
}

web::Placement bigOnWorker(web::Request& r) {
  // Counted before the number is read, so a choice that ends in an exception still shows as one
  // run.
  ++chosen;
  const long n = readNumber(r);
  // The bound is strict: 100 stays inline, while 101 goes to the workers with an estimate of 101.
  if (n > 100) return {web::Dispatch::Worker, web::WorkEstimate{n}};
  return {web::Dispatch::Inline};
}

void writeNumber(web::ResponseWriter& w, web::Request& r) {
  const long n = readNumber(r);
  // Set after readNumber has returned, so a request with "n=throw" leaves the earlier value in
  // place.
  lastHandled = static_cast<int>(n);
  w.write(std::to_string(n));
}

void plain(web::ResponseWriter& w, web::Request&) { w.write("plain"); }

web::Placement classify(web::Request& r) {
  const std::string& where = r.formValue("where");
  if (where == "throw") throw std::runtime_error("classifier failed");
  // Anything but "worker", a missing value included, runs inline. No estimate is given even for
  // the workers, which the estimate test relies on.
  return {where == "worker" ? web::Dispatch::Worker : web::Dispatch::Inline};
}

class RouterTest : public testing::Test {
 protected:
  // The test framework builds a new fixture for each test, but the two variables outlive it and
  // must be put back here, or one test would see the runs of another.
  RouterTest() {
    chosen = 0;
    lastHandled = -1;
    router_.handle("/number", writeNumber, bigOnWorker);
    router_.handle("/inline", plain);
    router_.handle("/worker", plain, web::Dispatch::Worker);
    router_.handle("/classified", plain, classify);
  }

  // Readies a GET of `target` as the connection does, then runs it.
  struct Ran {
    web::Dispatch dispatch;
    std::string body;
  };
  // Without a '?' find gives npos, and substr then takes the whole target. A missing route is
  // reported with EXPECT and an empty result, since ASSERT can only be used in functions returning
  // void.
  Ran run(const std::string& target) {
    web::Request r = web::Request::fromParts("GET", target, {}, {});
    const std::string path = target.substr(0, target.find('?'));
    const web::Route* route = router_.find(path);
    EXPECT_NE(route, nullptr) << path;
    if (route == nullptr) return {};
    const web::Call call = route->prepare(r);
    web::ResponseWriter w;
    // Runs the handler here even when the call is meant for the workers; the dispatch is merely
    // reported to the test.
    call(w, r);
    return {call.dispatch(), w.body()};
  }

  web::Router router_;
};

TEST_F(RouterTest, ChosenRouteChoosesOnceAndRunsItsHandler) {
  struct Case {
    const char* target;
    web::Dispatch dispatch;
    int handled;
  };
  const Case cases[] = {
      {"/number?n=7", web::Dispatch::Inline, 7},
      {"/number?n=100", web::Dispatch::Inline, 100},
      {"/number?n=101", web::Dispatch::Worker, 101},
      {"/number", web::Dispatch::Inline, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The fixture's constructor runs once per test, not per row, so the count is cleared here. A
    // count of 2 after the run would mean that preparing and calling had each asked the chooser.
    chosen = 0;
    const Ran ran = run(c.target);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(ran.dispatch, c.dispatch);
    EXPECT_EQ(lastHandled, c.handled);
    EXPECT_EQ(ran.body, std::to_string(c.handled));
  }
}

TEST_F(RouterTest, ChoosingThatThrowsGoesToTheWorkersAndFailsThere) {
  web::Request r = web::Request::fromParts("GET", "/number?n=throw", {}, {});
  // The chooser's exception is held back at this point: the call comes out placed on the workers
  // and marked as failed.
  const web::Call call = router_.find("/number")->prepare(r);  // does not throw
  EXPECT_EQ(call.dispatch(), web::Dispatch::Worker);
  EXPECT_TRUE(call.prepareFailed());
  EXPECT_EQ(chosen, 1);
  web::ResponseWriter w;
  // The handler throws on its own account, because it reads the same "n=throw". The counts after
  // it show that the chooser was not asked again and that the handler stopped before storing a
  // number.
  EXPECT_THROW(call(w, r), std::runtime_error);
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(lastHandled, -1);
}

TEST_F(RouterTest, FixedAndChosenRoutesRunTheirHandler) {
  struct Case {
    const char* target;
    web::Dispatch dispatch;
    bool prepareFailed;
  };
  const Case cases[] = {
      {"/inline", web::Dispatch::Inline, false},
      {"/worker", web::Dispatch::Worker, false},
      {"/classified?where=worker", web::Dispatch::Worker, false},
      {"/classified?where=here", web::Dispatch::Inline, false},
      {"/classified?where=throw", web::Dispatch::Worker, true},  // and the handler still runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    web::Request r = web::Request::fromParts("GET", c.target, {}, {});
    const std::string target = c.target;
    const web::Route* route = router_.find(target.substr(0, target.find('?')));
    ASSERT_NE(route, nullptr);
    // Readied once here for the failure flag; run() then builds a fresh request and readies that.
    // Doing it twice does not disturb the checks, as neither classify nor plain keeps a count.
    EXPECT_EQ(route->prepare(r).prepareFailed(), c.prepareFailed);
    const Ran ran = run(c.target);
    EXPECT_EQ(ran.dispatch, c.dispatch);
    EXPECT_EQ(ran.body, "plain");
  }
}

// Refused are a path without its leading slash, an empty path, a path already taken whatever its
// kind of placement, a null handler and a null chooser.
TEST_F(RouterTest, RefusesBadRoutes) {
  EXPECT_THROW(router_.handle("number", plain), std::invalid_argument);
  EXPECT_THROW(router_.handle("", plain), std::invalid_argument);
  EXPECT_THROW(router_.handle("/inline", plain), std::invalid_argument);
  EXPECT_THROW(router_.handle("/inline", writeNumber, bigOnWorker), std::invalid_argument);
  EXPECT_THROW(router_.handle("/none", nullptr), std::invalid_argument);
  EXPECT_THROW(router_.handle("/none", plain, web::RunsOn::Chooser{nullptr}),
               std::invalid_argument);
  // A refused registration must leave nothing behind: "/none" was tried twice and is still not
  // found.
  EXPECT_EQ(router_.find("/none"), nullptr);
  EXPECT_EQ(router_.find("number"), nullptr);
  // The routes already there are untouched.
  EXPECT_EQ(run("/inline").dispatch, web::Dispatch::Inline);
  EXPECT_EQ(run("/inline").body, "plain");
  EXPECT_EQ(run("/number?n=5").body, "5");
}

// A call for the workers carries its route's estimate of the work; one
// whose route gives none, or whose readying failed, the default.
TEST_F(RouterTest, WorkerCallsCarryTheirRoutesEstimate) {
  struct Case {
    const char* target;
    web::Dispatch dispatch;
    web::WorkEstimate estimate;
  };
  // Covers both ways to end up with the default: a chooser that threw before returning any
  // placement, and a route that names the workers without an estimate. The row with 101 is the
  // smallest number that carries its own.
  const Case cases[] = {
      {"/number?n=500", web::Dispatch::Worker, web::WorkEstimate{500}},
      {"/number?n=101", web::Dispatch::Worker, web::WorkEstimate{101}},
      {"/number?n=throw", web::Dispatch::Worker, web::kUnestimatedWork},
      {"/worker", web::Dispatch::Worker, web::kUnestimatedWork},
      {"/classified?where=worker", web::Dispatch::Worker, web::kUnestimatedWork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    web::Request r = web::Request::fromParts("GET", c.target, {}, {});
    const std::string target = c.target;
    const web::Route* route = router_.find(target.substr(0, target.find('?')));
    ASSERT_NE(route, nullptr);
    const web::Call call = route->prepare(r);
    EXPECT_EQ(call.dispatch(), c.dispatch);
    EXPECT_EQ(call.estimate(), c.estimate);
  }
}

}  // namespace
