/*
 * Bounds admitted work with one atomic counter shared by threads: each successful admit() needs
 * exactly one release() with the same estimate.
 */
#include "web/worker_backlog.hpp"

#include <algorithm>

namespace web {

WorkerBacklog::WorkerBacklog(std::chrono::microseconds perWorker, unsigned workers) noexcept
    : limitMicros_(perWorker.count() * std::max(1u, workers)), workers_(std::max(1u, workers)) {}

bool WorkerBacklog::admit(WorkEstimate work) noexcept {
  const std::int64_t add = std::max<std::int64_t>(0, work.count());
  std::int64_t held = heldMicros_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `held`, so the bound is checked again. Comparing with the
    // remainder avoids overflow in held + add.
    if (held > 0 && add > limitMicros_ - held) return false;
  } while (!heldMicros_.compare_exchange_weak(held, held + add, std::memory_order_relaxed));
  return true;
}

void WorkerBacklog::release(WorkEstimate work) noexcept {
  // Clamped as in admit(), so a negative estimate changes nothing.
  heldMicros_.fetch_sub(std::max<std::int64_t>(0, work.count()), std::memory_order_relaxed);
}

std::chrono::seconds WorkerBacklog::retryAfter() const noexcept {
  const std::int64_t perWorker = heldMicros_.load(std::memory_order_relaxed) / workers_;
  // Rounds up: 3,000,000 held by 2 workers gives 2 seconds.
  return std::chrono::seconds(std::max<std::int64_t>(1, (perWorker + 999'999) / 1'000'000));
}

}  // namespace web
