/*
 * Builds a router whose small handlers echo request data, fail on purpose, or block on a worker
 * until a test lets them go. The blocking handlers and the functions a test calls meet in the
 * globals here: a gate, a step number that only rises between resets, and atomic counters. This
 * state lasts for the whole process and is shared by all servers that use these routes, so a test
 * sets it up before it sends its requests.
 */
#include "tests/web/test_routes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace webtest {
namespace {

std::atomic<int> runs{0};
std::mutex gateMutex;
std::condition_variable gateChanged;
// Guarded by gateMutex. Open at first, so /gate and /watch hold nobody until closeGate() is
// called.
bool gateOpen = true;

void echo(web::ResponseWriter& w, web::Request& r) {
  std::string out(r.method());
  out.append(" ").append(r.path()).append(" ?").append(r.rawQuery());
  w.write(out);
}

void page(web::ResponseWriter& w, web::Request&) {
  w.write("\n          <!doctype html>\n            <title>T</title>");
}

void form(web::ResponseWriter& w, web::Request& r) {
  w.write("a=" + r.formValue("a") + ";b=" + r.formValue("b"));
}

void value(web::ResponseWriter& w, web::Request& r) {
  w.setHeader("Content-Type", "application/octet-stream");
  w.write(r.formValue(r.header("X-Key")));
}

// A response header that carries the query's decoded value.
void headerValue(web::ResponseWriter& w, web::Request& r) {
  w.setHeader("X-Echo", r.formValue("v"));
  w.write("ok");
}

void count(web::ResponseWriter& w, web::Request&) {
  ++runs;
  w.write("counted");
}

void empty(web::ResponseWriter&, web::Request&) {}

void typed(web::ResponseWriter& w, web::Request&) {
  w.setHeader("Content-Type", "text/css");
  w.write("<html>");
}

void sniff(web::ResponseWriter& w, web::Request& r) {
  const std::string& hex = r.formValue("hex");
  std::string bytes;
  // Takes two digits at a time and drops a single one left at the end: "4a5" gives the one byte
  // 4a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  w.write(bytes);
}

void noContent(web::ResponseWriter& w, web::Request&) { w.writeHeader(204); }

void thrower(web::ResponseWriter& w, web::Request&) {
  // Comes before the throw, so that a body has already been started when the exception leaves the
  // handler.
  w.write("partial");
  throw std::runtime_error("handler failed");
}

// As an allocation in a handler that finds memory gone.
void noMemory(web::ResponseWriter& w, web::Request&) {
  w.write("partial");
  throw std::bad_alloc();
}

void gate(web::ResponseWriter& w, web::Request&) {
  std::unique_lock lock(gateMutex);
  // There is no time limit here: a test that closes the gate has to open it again, or the worker
  // stays blocked.
  gateChanged.wait(lock, [] { return gateOpen; });
  w.write("through");
}

void worker(web::ResponseWriter& w, web::Request&) { w.write("worker"); }

void thread(web::ResponseWriter& w, web::Request&) {
  std::ostringstream id;
  id << std::this_thread::get_id();
  w.write(id.str());
}

std::atomic<int> watchReadied{0};
std::atomic<int> watchStarted{0};
std::atomic<int> watchSawGone{0};
std::atomic<long> watchAsked{0};

// Always on a worker, estimated at "ms" milliseconds (1 when not given).
web::Placement placeWatch(web::Request& r) {
  ++watchReadied;
  const std::string& ms = r.formValue("ms");
  return {web::Dispatch::Worker, std::chrono::milliseconds(ms.empty() ? 1 : std::stol(ms))};
}

void watch(web::ResponseWriter& w, web::Request& r) {
  ++watchStarted;
  // 30,000 waits of 1 ms make up the limit of about 30 s. The client is asked about before each
  // wait, so watchAsked rises at least once even when the gate is open.
  for (int i = 0; i < 30'000; ++i) {
    ++watchAsked;
    if (r.clientGone()) {
      ++watchSawGone;
      return;
    }
    std::unique_lock lock(gateMutex);
    if (gateChanged.wait_for(lock, std::chrono::milliseconds(1), [] { return gateOpen; })) break;
  }
  w.write("stayed");
}

std::mutex stepMutex;
std::condition_variable stepChanged;
int stepReached = 0;
std::atomic<int> stepReadied{0};

web::Placement placeStep(web::Request&) {
  ++stepReadied;
  return {web::Dispatch::Worker, std::chrono::microseconds(1)};
}

void step(web::ResponseWriter& w, web::Request& r) {
  const int wait = std::stoi(r.formValue("wait"));
  std::unique_lock lock(stepMutex);
  // A step already passed does not block: with stepReached at 2, wait=1 goes through at once.
  if (!stepChanged.wait_for(lock, std::chrono::seconds(30), [&] { return stepReached >= wait; })) {
    w.write("timed out");
    return;
  }
  w.write("step " + std::to_string(wait));
}

web::Placement classify(web::Request& r) {
  const std::string& where = r.formValue("where");
  if (where == "throw") throw std::runtime_error("classifier failed");
  return {where == "worker" ? web::Dispatch::Worker : web::Dispatch::Inline};
}

}  // namespace

web::Router testRouter() {
  web::Router router;
  router.handle("/echo", echo);
  router.handle("/page", page);
  router.handle("/form", form);
  router.handle("/value", value);
  router.handle("/header", headerValue);
  router.handle("/count", count);
  router.handle("/empty", empty);
  router.handle("/typed", typed);
  router.handle("/sniff", sniff);
  router.handle("/nocontent", noContent);
  router.handle("/throw", thrower);
  router.handle("/nomemory", noMemory);
  router.handle("/gate", gate, web::Dispatch::Worker);
  router.handle("/worker", worker, web::Dispatch::Worker);
  router.handle("/thread", thread);
  router.handle("/classified", thread, classify);
  router.handle("/watch", watch, placeWatch);
  router.handle("/step", step, placeStep);
  return router;
}

// Four separate atomic reads, not one snapshot: handlers still running can change the counts
// between them.
WatchCounts watchCounts() { return {watchReadied, watchStarted, watchSawGone, watchAsked}; }

void resetWatchCounts() {
  watchReadied = 0;
  watchStarted = 0;
  watchSawGone = 0;
  watchAsked = 0;
}

int stepsReadied() { return stepReadied; }

void resetSteps() {
  std::lock_guard lock(stepMutex);
  stepReached = 0;
  stepReadied = 0;
}

void advanceStep() {
  {
    std::lock_guard lock(stepMutex);
    ++stepReached;
  }
  // Wakes all waiters, as each may want another number: at stepReached 1 those with wait=1 go on
  // and those with wait=2 sleep again.
  stepChanged.notify_all();
}

int handlerRuns() { return runs; }
void resetHandlerRuns() { runs = 0; }

void closeGate() {
  std::lock_guard lock(gateMutex);
  gateOpen = false;
}

void openGate() {
  {
    std::lock_guard lock(gateMutex);
    // Set under the mutex, so that a handler between testing gateOpen and falling asleep cannot
    // miss the notification.
    gateOpen = true;
  }
  gateChanged.notify_all();
}

}  // namespace webtest
