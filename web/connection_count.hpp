#pragma once

// How many connections a network thread serves, idle or not, counted from
// the moment they are handed to it: the one count that spreads new
// connections over the threads and tells when descriptors run short.
//
// Only the thread that serves them opens and closes its connections; other
// threads read the count, and raise it when they hand it one.

#include <atomic>
#include <cstddef>

#include "web/limits.hpp"
#include "web/memory_release.hpp"

namespace web {

class ConnectionCount {
 public:
  // `releaseAfterClosed`: see MemoryRelease.
  explicit ConnectionCount(std::size_t releaseAfterClosed = kReleaseAfterClosed) noexcept
      : release_(releaseAfterClosed) {}
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

  // From any thread: a connection is handed to this one, and counted from
  // then on, so that new connections spread evenly before they start; or
  // one handed to it goes back unstarted.
  void handedOver() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }
  void notStarted() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
  // On the thread: a connection handed to it begins or ends.
  void opened() noexcept { release_.opened(open()); }
  void closed() noexcept { release_.closed(open_.fetch_sub(1, std::memory_order_relaxed) - 1); }
  // The thread's connections, idle or not, with those handed to it and not
  // yet started.
  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> open_ = 0;
  MemoryRelease release_;
};

}  // namespace web
