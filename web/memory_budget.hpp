#pragma once

// One account for the memory the server holds on behalf of requests (heads
// being read, form bodies, answers waiting for their client), shared by every
// connection of every thread. A connection asks before it reads more; when
// the account is spent it stops reading until room is granted to it, or its
// time runs out. Room is granted in the order it was asked: a large ask is
// never passed over by smaller ones that keep coming, and whoever asks while
// others wait queues behind them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace web {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) noexcept : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // Whether more is taken than the limit: memory held was taken by force.
  bool overdrawn() const noexcept { return used() > limit_; }
  // Whether a connection waits for room.
  bool waiting() const noexcept { return waiting_.load() != 0; }

  // Takes `n` more if they fit and no one waits; false, taking nothing,
  // otherwise.
  bool tryTake(std::size_t n) noexcept;
  // Takes `n` whether or not they fit: for memory already held.
  void force(std::size_t n) noexcept;
  // Gives `n` back and grants it to the waiters, oldest first.
  void give(std::size_t n) noexcept;

  // Takes `n`, waiting on the calling coroutine's executor behind those that
  // asked before, until it is granted (true) or `deadline` passes (false,
  // nothing taken). Granted by give(), never by polling.
  boost::asio::awaitable<bool> take(std::size_t n, std::chrono::steady_clock::time_point deadline);
  // Waits, taking nothing and behind no one, until no more is taken than
  // the limit (true) or `deadline` passes (false).
  boost::asio::awaitable<bool> waitUntilWithin(std::chrono::steady_clock::time_point deadline);

  // Wakes no one any more: for the server's end, when the threads that
  // waiters would be woken on are going away. Waiting ends at once.
  void shutdown() noexcept;

 private:
  struct Waiter;
  bool takeIfFits(std::size_t n) noexcept;
  boost::asio::awaitable<bool> wait(std::size_t n, std::chrono::steady_clock::time_point deadline);
  void grantLocked() noexcept;

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};  // waiters_.size(), read without the lock
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiters_;  // in the order they asked
  bool shutDown_ = false;
};

// What one holder (a connection) has taken from a budget; given back when it
// is destroyed.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget& budget) noexcept : budget_(budget) {}
  ~BudgetShare() { set(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  std::size_t held() const noexcept { return held_; }
  // Raises the share to `n` if that fits; true when the share is now at
  // least `n`.
  bool tryRaise(std::size_t n) noexcept;
  // Raises the share to `n`, waiting for the room in turn (MemoryBudget::
  // take); false, the share unchanged, when `deadline` passes first.
  boost::asio::awaitable<bool> raise(std::size_t n, std::chrono::steady_clock::time_point deadline);
  // Sets the share to `n`, taking by force what is already held.
  void set(std::size_t n) noexcept;

 private:
  MemoryBudget& budget_;
  std::size_t held_ = 0;
};

// Where the memory the process may use is read from; tests point these at a
// fake tree.
struct MemorySources {
  std::string procSelfCgroup = "/proc/self/cgroup";
  std::string cgroup2Root = "/sys/fs/cgroup";           // the unified hierarchy
  std::string cgroup1Memory = "/sys/fs/cgroup/memory";  // the v1 memory controller
  // Physical memory; 0: asked of the system.
  std::uint64_t physical = 0;
};

// The least of the physical memory and the memory limits of the process's
// cgroup and of the cgroups above it (v2 memory.max, v1
// memory.limit_in_bytes).
std::uint64_t processMemoryLimit(const MemorySources& sources = {});

// The budget for requests out of what the process may use: a quarter of it
// and kServerOwnMemory (web/limits.hpp) are left to the server itself, never
// less than a quarter to the budget.
std::size_t memoryBudgetFor(std::uint64_t processLimit) noexcept;

}  // namespace web
