/*
 * Keeps routes in a vector searched from the front, and makes from a route and a request the Call
 * that says where the handler runs.
 */
#include "web/router.hpp"

#include <stdexcept>
#include <utility>

namespace web {

Call Route::prepare(Request& r) const noexcept {
  try {
    return Call(handler_, where_.place(r), false);
  } catch (...) {
    // The estimate stays at its default, 10,000 microseconds.
    return Call(handler_, Placement{Dispatch::Worker}, true);
  }
}

void Router::handle(std::string path, Handler handler, RunsOn where) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("route path must start with /: " + path);
  if (handler == nullptr) throw std::invalid_argument("route without handler: " + path);
  if (!where.valid()) throw std::invalid_argument("route without chooser: " + path);
  if (find(path) != nullptr) throw std::invalid_argument("route registered twice: " + path);
  // Growing the vector may move its routes, so a pointer from find may dangle after this.
  routes_.push_back(Route(std::move(path), handler, where));
}

const Route* Router::find(std::string_view path) const noexcept {
  for (const Route& r : routes_) {
    if (r.path_ == path) return &r;
  }
  return nullptr;
}

}  // namespace web
