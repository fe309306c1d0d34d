#include "web/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace {

// A parsed route whose steps count their runs: "n" is the parameter, and
// "n=throw" makes parsing fail.
struct Number {
  long value;
};

int parses = 0;
int lastHandled = -1;

Number parseNumber(web::Request& r) {
  ++parses;
  const std::string& text = r.formValue("n");
  if (text == "throw") throw std::runtime_error("unreadable");
  return {std::stol(text.empty() ? "0" : text)};
}

web::Dispatch bigOnWorker(const Number& n) {
  return n.value > 100 ? web::Dispatch::Worker : web::Dispatch::Inline;
}

// A worker's work estimated as the number, in microseconds.
web::WorkEstimate numberWork(const Number& n) { return web::WorkEstimate{n.value}; }

void writeNumber(web::ResponseWriter& w, web::Request&, const Number& n) {
  lastHandled = static_cast<int>(n.value);
  w.write(std::to_string(n.value));
}

void plain(web::ResponseWriter& w, web::Request&) { w.write("plain"); }

web::Dispatch classify(web::Request& r) {
  const std::string& where = r.formValue("where");
  if (where == "throw") throw std::runtime_error("classifier failed");
  return where == "worker" ? web::Dispatch::Worker : web::Dispatch::Inline;
}

class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    parses = 0;
    lastHandled = -1;
    router_.handle("/number",
                   web::ParsedHandler<Number>{parseNumber, bigOnWorker, writeNumber, numberWork});
    router_.handle("/inline", plain);
    router_.handle("/worker", plain, web::Dispatch::Worker);
    router_.handle("/classified", plain, classify);
  }

  // Readies a GET of `target` as the connection does, then runs it.
  struct Ran {
    web::Dispatch dispatch;
    std::string body;
  };
  Ran run(const std::string& target) {
    web::Request r = web::Request::fromParts("GET", target, {}, {});
    const std::string path = target.substr(0, target.find('?'));
    const web::Route* route = router_.find(path);
    EXPECT_NE(route, nullptr) << path;
    const web::Call call = route->prepare(r);
    web::ResponseWriter w;
    call(w, r);
    return {call.dispatch(), w.body()};
  }

  web::Router router_;
};

TEST_F(RouterTest, ParsedRouteParsesOnceAndHandsTheResultOn) {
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
    parses = 0;
    const Ran ran = run(c.target);
    EXPECT_EQ(parses, 1);
    EXPECT_EQ(ran.dispatch, c.dispatch);
    EXPECT_EQ(lastHandled, c.handled);
    EXPECT_EQ(ran.body, std::to_string(c.handled));
  }
}

TEST_F(RouterTest, ParsingThatThrowsGoesToTheWorkersAndFailsThere) {
  web::Request r = web::Request::fromParts("GET", "/number?n=throw", {}, {});
  const web::Call call = router_.find("/number")->prepare(r);  // does not throw
  EXPECT_EQ(call.dispatch(), web::Dispatch::Worker);
  EXPECT_EQ(parses, 1);
  web::ResponseWriter w;
  EXPECT_THROW(call(w, r), std::runtime_error);
  EXPECT_EQ(parses, 2);
  EXPECT_EQ(lastHandled, -1);
}

TEST_F(RouterTest, PlainAndClassifiedRoutesRunTheirHandler) {
  struct Case {
    const char* target;
    web::Dispatch dispatch;
  };
  const Case cases[] = {
      {"/inline", web::Dispatch::Inline},
      {"/worker", web::Dispatch::Worker},
      {"/classified?where=worker", web::Dispatch::Worker},
      {"/classified?where=here", web::Dispatch::Inline},
      {"/classified?where=throw", web::Dispatch::Worker},  // and the handler still runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Ran ran = run(c.target);
    EXPECT_EQ(ran.dispatch, c.dispatch);
    EXPECT_EQ(ran.body, "plain");
  }
}

TEST_F(RouterTest, RefusesBadRoutes) {
  EXPECT_THROW(router_.handle("number", plain), std::invalid_argument);
  EXPECT_THROW(router_.handle("/inline", plain), std::invalid_argument);
  EXPECT_THROW(router_.handle("/inline", web::ParsedHandler<Number>{parseNumber, bigOnWorker,
                                                                    writeNumber, nullptr}),
               std::invalid_argument);
  EXPECT_THROW(router_.handle("/none", nullptr), std::invalid_argument);
  EXPECT_THROW(router_.handle("/none", plain, web::Classifier{nullptr}), std::invalid_argument);
  EXPECT_THROW(router_.handle("/none", web::ParsedHandler<Number>{parseNumber, nullptr, writeNumber,
                                                                  numberWork}),
               std::invalid_argument);
  EXPECT_EQ(router_.find("/none"), nullptr);
  EXPECT_EQ(router_.routes().size(), 4u);
}

// A call for the workers carries its route's estimate of the work; one
// whose route gives none, or whose readying failed, the default.
TEST_F(RouterTest, WorkerCallsCarryTheirRoutesEstimate) {
  struct Case {
    const char* target;
    web::Dispatch dispatch;
    web::WorkEstimate estimate;
  };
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
