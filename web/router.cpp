#include "web/router.hpp"

#include <stdexcept>

namespace web {

Call Route::preparePlain(const Route& route, Request& r) noexcept {
  try {
    return Call(route, runPlain, route.classify_ ? route.classify_(r) : route.dispatch_);
  } catch (...) {
    Call call(route, runPlain, Dispatch::Worker);
    call.prepareFailed_ = true;
    return call;
  }
}

void Route::runPlain(const Call& call, ResponseWriter& w, Request& r) {
  call.route_->handler_(w, r);
}

Route& Router::add(std::string path, Route::Preparer prepare) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("route path must start with /: " + path);
  if (find(path) != nullptr) throw std::invalid_argument("route registered twice: " + path);
  routes_.push_back(Route(std::move(path), prepare));
  return routes_.back();
}

void Router::handle(std::string path, Handler handler, Dispatch dispatch) {
  if (handler == nullptr) throw std::invalid_argument("route without handler: " + path);
  Route& route = add(std::move(path), Route::preparePlain);
  route.handler_ = handler;
  route.dispatch_ = dispatch;
}

void Router::handle(std::string path, Handler handler, Classifier classify) {
  if (classify == nullptr) throw std::invalid_argument("route without classifier: " + path);
  handle(std::move(path), handler, Dispatch::Worker);
  routes_.back().classify_ = classify;
}

const Route* Router::find(std::string_view path) const noexcept {
  for (const Route& r : routes_) {
    if (r.path_ == path) return &r;
  }
  return nullptr;
}

}  // namespace web
