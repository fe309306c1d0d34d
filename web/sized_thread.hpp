#pragma once

// Threads with stacks of the size they need.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace web {

// A thread with a stack of `stackBytes`, which the default (the stack's
// rlimit, often 8 MiB of address space each) would far exceed: the network
// threads run their coroutines on the heap, and no handler nests deeply.
class SizedThread {
 public:
  template <typename F>
  SizedThread(std::size_t stackBytes, F run) : run_(std::make_unique<std::function<void()>>(run)) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
      throw std::system_error(rc, std::generic_category());
    pthread_attr_setstacksize(&attr, stackBytes);
    const int rc = pthread_create(&id_, &attr, &SizedThread::start, run_.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  ~SizedThread() { join(); }
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  void join() noexcept {
    if (!run_) return;
    pthread_join(id_, nullptr);
    run_.reset();
  }

 private:
  static void* start(void* run) {
    (*static_cast<std::function<void()>*>(run))();
    return nullptr;
  }

  pthread_t id_{};
  std::unique_ptr<std::function<void()>> run_;
};

}  // namespace web
