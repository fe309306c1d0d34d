#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace web {

using Handler = void (*)(ResponseWriter& w, Request& r);

// Where a handler runs. Quick handlers run on the connection's own thread
// (Inline), and so do handlers that take a few microseconds (InlineSlow,
// a small picture), whose answers go out together at the end of the
// thread's turn rather than one by one; handlers that may compute for a
// while run on a separate pool (Worker), so that they never hold up the
// network threads and other visitors.
enum class Dispatch { Inline, InlineSlow, Worker };

// How long a Worker handler is expected to compute for one request, on one
// thread: the worker pool's backlog is bounded by the sum of these
// (kWorkerBacklog in web/limits.hpp).
using WorkEstimate = std::chrono::microseconds;

// A Worker handler whose route gives no estimate counts as this much.
inline constexpr WorkEstimate kUnestimatedWork{10'000};

// Picks the dispatch of one request, for routes whose cost depends on it.
// Runs on the network thread once the body has been read, so it must be quick.
using Classifier = Dispatch (*)(Request& r);

// A handler whose cost depends on the request's parameters, which it needs
// anyway: `parse` reads them once, on the network thread once the body has
// been read; `dispatch` decides from them where the handler runs; `handle`
// is then given them instead of parsing again. `parse` and `dispatch` must
// be quick. The parameters are kept in place between the two threads, so
// they must be small and trivially copyable. `estimate`, when given, says
// how long a request dispatched to the workers will take them
// (kUnestimatedWork when not).
template <class Params>
struct ParsedHandler {
  Params (*parse)(Request& r);
  Dispatch (*dispatch)(const Params& params);
  void (*handle)(ResponseWriter& w, Request& r, const Params& params);
  WorkEstimate (*estimate)(const Params& params);
};

namespace detail {

// Room for a small trivially copyable value, so that keeping one needs no
// allocation.
template <std::size_t Size>
class InPlace {
 public:
  template <class T>
  static constexpr bool fits =
      sizeof(T) <= Size && alignof(T) <= alignof(std::max_align_t) &&
      std::conjunction_v<std::is_trivially_copyable<T>, std::is_trivially_default_constructible<T>>;

  template <class T>
  void put(const T& value) noexcept {
    static_assert(fits<T>, "too large, or not a plain value");
    std::memcpy(bytes_.data(), &value, sizeof value);
  }
  template <class T>
  T get() const noexcept {
    static_assert(fits<T>, "too large, or not a plain value");
    T value;
    std::memcpy(&value, bytes_.data(), sizeof value);
    return value;
  }

 private:
  alignas(std::max_align_t) std::array<std::byte, Size> bytes_{};
};

}  // namespace detail

class Route;

// One request's handler, readied on the network thread by Route::prepare:
// where it runs, and whatever its route parsed from the request to decide
// that. Small and copyable; readying one allocates nothing.
class Call {
 public:
  // The most bytes of parsed parameters a call keeps.
  static constexpr std::size_t kParamsRoom = 32;

  Dispatch dispatch() const noexcept { return dispatch_; }
  // Whether the route's parse or classifier threw while readying the call,
  // which then runs on the worker pool.
  bool prepareFailed() const noexcept { return prepareFailed_; }
  // For a Worker call, how long its handler is expected to take.
  WorkEstimate estimate() const noexcept { return estimate_; }
  // Runs the handler, on whichever thread dispatch() asked for; throws what
  // the handler throws.
  void operator()(ResponseWriter& w, Request& r) const { run_(*this, w, r); }

 private:
  friend class Route;
  using Runner = void (*)(const Call& call, ResponseWriter& w, Request& r);

  Call(const Route& route, Runner run, Dispatch dispatch) noexcept
      : route_(&route), run_(run), dispatch_(dispatch) {}

  const Route* route_;
  Runner run_;
  Dispatch dispatch_;
  bool prepareFailed_ = false;
  WorkEstimate estimate_ = kUnestimatedWork;
  detail::InPlace<kParamsRoom> params_;
};

// One path's handler and the way to choose where it runs; made by
// Router::handle.
class Route {
 public:
  const std::string& path() const noexcept { return path_; }

  // On the network thread, once the body has been read: decides where this
  // request's handler runs, and readies it with what was parsed to decide.
  // When parsing or classifying throws, the request goes to the worker pool,
  // where the handler parses again and fails as any throwing handler does.
  Call prepare(Request& r) const noexcept { return prepare_(*this, r); }

 private:
  friend class Router;
  using Preparer = Call (*)(const Route& route, Request& r) noexcept;
  using Steps = detail::InPlace<sizeof(ParsedHandler<int>)>;

  Route(std::string path, Preparer prepare) : path_(std::move(path)), prepare_(prepare) {}

  // Handlers that take only the request.
  static Call preparePlain(const Route& route, Request& r) noexcept;
  static void runPlain(const Call& call, ResponseWriter& w, Request& r);

  // Handlers given their parsed parameters.
  template <class Params>
  static Call prepareParsed(const Route& route, Request& r) noexcept {
    const auto steps = route.steps_.get<ParsedHandler<Params>>();
    try {
      const Params params = steps.parse(r);
      Call call(route, runParsed<Params>, steps.dispatch(params));
      if (call.dispatch_ == Dispatch::Worker && steps.estimate != nullptr) {
        call.estimate_ = steps.estimate(params);
      }
      call.params_.put(params);
      return call;
    } catch (...) {
      Call call(route, parseAndRun<Params>, Dispatch::Worker);
      call.prepareFailed_ = true;
      return call;
    }
  }
  template <class Params>
  static void runParsed(const Call& call, ResponseWriter& w, Request& r) {
    call.route_->steps_.get<ParsedHandler<Params>>().handle(w, r, call.params_.get<Params>());
  }
  template <class Params>
  static void parseAndRun(const Call& call, ResponseWriter& w, Request& r) {
    const auto steps = call.route_->steps_.get<ParsedHandler<Params>>();
    steps.handle(w, r, steps.parse(r));
  }

  std::string path_;
  Preparer prepare_;
  Handler handler_ = nullptr;
  Dispatch dispatch_ = Dispatch::Inline;
  Classifier classify_ = nullptr;  // when set, decides instead of `dispatch_`
  Steps steps_;                    // a ParsedHandler<Params>, for parsed routes
};

// Exact-path routes, filled before serving starts and only read afterwards.
class Router {
 public:
  void handle(std::string path, Handler handler, Dispatch dispatch = Dispatch::Inline);
  void handle(std::string path, Handler handler, Classifier classify);
  template <class Params>
  void handle(std::string path, ParsedHandler<Params> handler) {
    static_assert(detail::InPlace<Call::kParamsRoom>::fits<Params>,
                  "parameters kept in a Call must be small and trivially copyable");
    if (handler.parse == nullptr || handler.dispatch == nullptr || handler.handle == nullptr)
      throw std::invalid_argument("route with a missing step: " + path);
    Route& route = add(std::move(path), Route::prepareParsed<Params>);
    route.steps_.put(handler);
  }

  // The route whose path is exactly `path`, or nullptr.
  const Route* find(std::string_view path) const noexcept;
  const std::vector<Route>& routes() const noexcept { return routes_; }

 private:
  Route& add(std::string path, Route::Preparer prepare);

  std::vector<Route> routes_;
};

}  // namespace web
