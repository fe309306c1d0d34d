#include "web/router.hpp"

#include <stdexcept>

namespace web {

void Router::handle(std::string path, Handler handler, Dispatch dispatch) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("route path must start with /: " + path);
  if (handler == nullptr) throw std::invalid_argument("route without handler: " + path);
  if (find(path) != nullptr) throw std::invalid_argument("route registered twice: " + path);
  routes_.push_back(Route{std::move(path), handler, dispatch});
}

void Router::handle(std::string path, Handler handler, Classifier classify) {
  if (classify == nullptr) throw std::invalid_argument("route without classifier: " + path);
  handle(std::move(path), handler, Dispatch::Worker);
  routes_.back().classify = classify;
}

const Route* Router::find(std::string_view path) const noexcept {
  for (const Route& r : routes_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace web
