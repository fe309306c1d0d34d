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

const Route* Router::find(std::string_view path) const noexcept {
  for (const Route& r : routes_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace web
