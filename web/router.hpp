#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace web {

using Handler = void (*)(ResponseWriter& w, Request& r);

// Where a handler runs. Quick handlers run on the connection's own thread;
// handlers that may compute for a while run on a separate pool, so that they
// never hold up the network threads and other visitors.
enum class Dispatch { Inline, Worker };

// Picks the dispatch of one request, for routes whose cost depends on it.
// Runs on the network thread once the body has been read, so it must be quick.
using Classifier = Dispatch (*)(Request& r);

struct Route {
  std::string path;
  Handler handler;
  Dispatch dispatch;
  Classifier classify = nullptr;  // when set, decides instead of `dispatch`

  Dispatch dispatchFor(Request& r) const { return classify ? classify(r) : dispatch; }
};

// Exact-path routes, filled before serving starts and only read afterwards.
class Router {
 public:
  void handle(std::string path, Handler handler, Dispatch dispatch = Dispatch::Inline);
  void handle(std::string path, Handler handler, Classifier classify);
  // The route whose path is exactly `path`, or nullptr.
  const Route* find(std::string_view path) const noexcept;
  const std::vector<Route>& routes() const noexcept { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace web
