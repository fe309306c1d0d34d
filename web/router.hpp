#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace web {

using Handler = void (*)(ResponseWriter& w, Request& r);

// Where a handler runs. Quick handlers, up to a few microseconds (a page, a
// small picture), run on the connection's own thread (Inline); handlers that
// may compute for a while run on a separate pool (Worker), so that they never
// hold up the network threads and other visitors.
enum class Dispatch { Inline, Worker };

// How long a Worker handler is expected to compute for one request, on one
// thread: the worker pool's backlog is bounded by the sum of these
// (kWorkerBacklog in web/limits.hpp).
using WorkEstimate = std::chrono::microseconds;

// A Worker handler whose route gives no estimate counts as this much.
inline constexpr WorkEstimate kUnestimatedWork{10'000};

// Where one request's handler runs and, on the worker pool, how long it is
// expected to take there.
struct Placement {
  Dispatch dispatch = Dispatch::Inline;
  WorkEstimate estimate = kUnestimatedWork;
};

// Where a route's handler runs: the same place for every request, or a place
// chosen for each request by a function of it, for routes whose cost depends
// on the request. That function runs on the network thread once the body has
// been read, so it must be quick. The request's form values are parsed on
// first use, once: the handler reads them again for the cost of a lookup.
class RunsOn {
 public:
  using Chooser = Placement (*)(Request& r);

  // Implicit, so that a route is registered with either.
  RunsOn(Dispatch dispatch) noexcept : fixed_{dispatch}, valid_(true) {}
  RunsOn(Chooser choose) noexcept : choose_(choose), valid_(choose != nullptr) {}

  // Throws what the chooser throws.
  Placement place(Request& r) const { return choose_ != nullptr ? choose_(r) : fixed_; }
  // False when made from a null chooser.
  bool valid() const noexcept { return valid_; }

 private:
  Placement fixed_;
  Chooser choose_ = nullptr;
  bool valid_;
};

// One request's handler, readied on the network thread by Route::prepare,
// and where it runs. Small and copyable; readying one allocates nothing.
class Call {
 public:
  Dispatch dispatch() const noexcept { return placement_.dispatch; }
  // Whether choosing where the handler runs threw, and the call then runs on
  // the worker pool, where the handler fails as any throwing handler does,
  // or answers.
  bool prepareFailed() const noexcept { return prepareFailed_; }
  // For a Worker call, how long its handler is expected to take.
  WorkEstimate estimate() const noexcept { return placement_.estimate; }
  // Runs the handler, on whichever thread dispatch() asked for; throws what
  // the handler throws.
  void operator()(ResponseWriter& w, Request& r) const { handler_(w, r); }

 private:
  friend class Route;
  Call(Handler handler, Placement placement, bool prepareFailed) noexcept
      : handler_(handler), placement_(placement), prepareFailed_(prepareFailed) {}

  Handler handler_;
  Placement placement_;
  bool prepareFailed_;
};

// One path's handler and where it runs; made by Router::handle.
class Route {
 public:
  // On the network thread, once the body has been read: decides where this
  // request's handler runs. When choosing throws, the request goes to the
  // worker pool, where the handler runs as for any other request.
  Call prepare(Request& r) const noexcept;

 private:
  friend class Router;
  Route(std::string path, Handler handler, RunsOn where)
      : path_(std::move(path)), handler_(handler), where_(where) {}

  std::string path_;
  Handler handler_;
  RunsOn where_;
};

// Exact-path routes, filled before serving starts and only read afterwards.
class Router {
 public:
  // Registers `handler` for requests whose path is exactly `path`, to run
  // where `where` says. Throws std::invalid_argument for a path that does
  // not start with '/' or is taken, or a missing handler or chooser.
  void handle(std::string path, Handler handler, RunsOn where = Dispatch::Inline);

  // The route whose path is exactly `path`, or nullptr.
  const Route* find(std::string_view path) const noexcept;

 private:
  std::vector<Route> routes_;
};

}  // namespace web
