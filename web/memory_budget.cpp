#include "web/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/asio_names.hpp"
#include "web/cgroup.hpp"
#include "web/limits.hpp"

namespace web {

struct MemoryBudget::Waiter {
  Waiter(const asio::any_io_executor& executor, std::size_t ask) : timer(executor), n(ask) {}
  asio::steady_timer timer;  // runs to the deadline unless a grant cancels it
  std::size_t n;             // what it asks; 0: only that the account be within its limit
  bool granted = false;      // under the budget's mutex
};

bool MemoryBudget::takeIfFits(std::size_t n) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit_ || n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

bool MemoryBudget::tryTake(std::size_t n) noexcept {
  // Whoever waits was first: no one passes them.
  return waiting_.load() == 0 && takeIfFits(n);
}

void MemoryBudget::force(std::size_t n) noexcept { used_.fetch_add(n); }

void MemoryBudget::give(std::size_t n) noexcept {
  if (n == 0) return;
  used_.fetch_sub(n);
  // Sequentially consistent with the waiter's registration and its first
  // look in wait(): either it sees this room, or this sees it waiting.
  if (waiting_.load() != 0) {
    std::lock_guard lock(mutex_);
    grantLocked();
  }
}

void MemoryBudget::shutdown() noexcept {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
  waiters_.clear();
  waiting_.store(0);
}

// Grants room to the waiters in the order they asked, as far as it goes: the
// first ask that does not fit holds back the asks behind it, so that the
// room given back gathers for it. One that asks for nothing takes nothing
// from anyone and is let go whenever the account is within its limit. Each
// is woken on its own thread, which alone may touch its timer.
void MemoryBudget::grantLocked() noexcept {
  bool blocked = false;
  auto kept = waiters_.begin();
  for (auto at = waiters_.begin(); at != waiters_.end(); ++at) {
    Waiter& waiter = **at;
    const bool grant = waiter.n == 0 ? used() <= limit_ : !blocked && takeIfFits(waiter.n);
    if (!grant) {
      blocked = blocked || waiter.n != 0;
      if (kept != at) *kept = std::move(*at);
      ++kept;
      continue;
    }
    waiter.granted = true;
    try {
      asio::post(waiter.timer.get_executor(), [held = *at] { held->timer.cancel(); });
    } catch (...) {
      // Out of memory: this one finds its grant at its deadline instead.
    }
  }
  waiters_.erase(kept, waiters_.end());
  waiting_.store(waiters_.size());
}

asio::awaitable<bool> MemoryBudget::take(std::size_t n,
                                         std::chrono::steady_clock::time_point deadline) {
  bool taken = tryTake(n);
  if (!taken) taken = co_await wait(n, deadline);
  co_return taken;
}

asio::awaitable<bool> MemoryBudget::waitUntilWithin(
    std::chrono::steady_clock::time_point deadline) {
  bool within = !overdrawn();
  if (!within) within = co_await wait(0, deadline);
  co_return within;
}

asio::awaitable<bool> MemoryBudget::wait(std::size_t n,
                                         std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, n);
  // However the wait ends, even when the coroutine is destroyed while it
  // waits: off the list, and a grant that came too late given back.
  struct Unlist {
    MemoryBudget& budget;
    const std::shared_ptr<Waiter>& waiter;
    bool granted() {
      std::size_t late = 0;
      bool granted = false;
      {
        std::lock_guard lock(budget.mutex_);
        auto& list = budget.waiters_;
        const auto at = std::find(list.begin(), list.end(), waiter);
        if (at != list.end()) {
          list.erase(at);
          // The asks it held back may fit now.
          budget.grantLocked();
        }
        granted = waiter->granted;
        if (granted && !keep) late = waiter->n;
        waiter->granted = false;
      }
      budget.give(late);
      return granted;
    }
    ~Unlist() { granted(); }
    bool keep = false;
  } unlist{*this, waiter};
  bool listed = false;
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    if (!shutDown_) {
      listed = true;
      waiters_.push_back(waiter);
      waiting_.store(waiters_.size());
      // Room given back before the waiter was listed was granted to no one.
      grantLocked();
      granted = waiter->granted;
      waiter->granted = false;
    }
  }
  if (listed && !granted) {
    if (std::chrono::steady_clock::now() < deadline) {
      waiter->timer.expires_at(deadline);
      co_await waiter->timer.async_wait(kTuple);
    }
    unlist.keep = true;
    granted = unlist.granted();
  }
  co_return granted;
}

bool BudgetShare::tryRaise(std::size_t n) noexcept {
  if (n <= held_) return true;
  if (!budget_.tryTake(n - held_)) return false;
  held_ = n;
  return true;
}

asio::awaitable<bool> BudgetShare::raise(std::size_t n,
                                         std::chrono::steady_clock::time_point deadline) {
  bool room = tryRaise(n);
  if (!room) {
    room = co_await budget_.take(n - held_, deadline);
    if (room) held_ = n;
  }
  co_return room;
}

void BudgetShare::set(std::size_t n) noexcept {
  if (n > held_) {
    budget_.force(n - held_);
  } else {
    budget_.give(held_ - n);
  }
  held_ = n;
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The number a cgroup file holds, or kNoLimit for "max", a missing file or
// anything unreadable.
std::uint64_t readLimit(const std::string& file) {
  std::uint64_t value = 0;
  return parseCgroupNumber(firstLineOf(file), value) ? value : kNoLimit;
}

}  // namespace

std::uint64_t processMemoryLimit(const MemorySources& sources) {
  std::uint64_t limit = sources.physical;
  if (limit == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    limit = pages > 0 && pageSize > 0
                ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                : kNoLimit;
  }
  // Each cgroup that bounds the process bounds its memory too.
  const CgroupTree tree{sources.procSelfCgroup, sources.cgroup2Root, sources.cgroup1Memory,
                        "memory"};
  forEachBoundingCgroup(tree, [&limit](const std::string& dir, bool v1) {
    limit = std::min(limit, readLimit(dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max")));
  });
  return limit;
}

std::size_t memoryBudgetFor(std::uint64_t processLimit) noexcept {
  const std::uint64_t room = processLimit / 4 + kServerOwnMemory;
  const std::uint64_t budget =
      processLimit > room ? std::max(processLimit - room, processLimit / 4) : processLimit / 4;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(budget, std::numeric_limits<std::size_t>::max()));
}

}  // namespace web
