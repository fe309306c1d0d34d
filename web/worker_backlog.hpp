#pragma once

// The work the worker pool has taken and not yet finished, as the routes
// estimate it, within a bound.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "web/router.hpp"

namespace web {

class WorkerBacklog {
 public:
  // Holds up to `perWorker` of estimated work for each of `workers` threads.
  WorkerBacklog(std::chrono::microseconds perWorker, unsigned workers) noexcept;

  // Takes `work` unless the backlog would then pass its bound. An empty
  // backlog takes any work, so that a request larger than the bound alone is
  // still served.
  bool admit(WorkEstimate work) noexcept;
  // Gives back what admit() took, once the work is done.
  void release(WorkEstimate work) noexcept;
  // When a client refused now may try again: the time the held work takes
  // the pool, in whole seconds, at least one.
  std::chrono::seconds retryAfter() const noexcept;

 private:
  std::atomic<std::int64_t> heldMicros_{0};
  const std::int64_t limitMicros_;
  const unsigned workers_;
};

}  // namespace web
