#include "web/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/cgroup.hpp"
#include "web/limits.hpp"

namespace web {

namespace asio = boost::asio;

struct MemoryBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;  // runs to the deadline unless a give() cancels it
};

bool MemoryBudget::fits(std::size_t n) const noexcept {
  const std::size_t used = used_.load();
  return used <= limit_ && n <= limit_ - used;
}

bool MemoryBudget::tryTake(std::size_t n) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit_ || n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void MemoryBudget::force(std::size_t n) noexcept { used_.fetch_add(n); }

void MemoryBudget::give(std::size_t n) noexcept {
  if (n == 0) return;
  used_.fetch_sub(n);
  // Sequentially consistent with the waiter's registration and second look
  // in waitForRoom: either it sees this room, or this sees it waiting.
  if (waiting_.load() != 0) wakeAll();
}

void MemoryBudget::shutdown() noexcept {
  std::lock_guard lock(mutex_);
  shutDown_ = true;
  waiters_.clear();
  waiting_.store(0);
}

// Every waiter looks again; those that still do not fit wait again. Each is
// woken on its own thread, which alone may touch its timer.
void MemoryBudget::wakeAll() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    waiting_.store(0);
  }
  for (std::shared_ptr<Waiter>& waiter : woken) {
    try {
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    } catch (...) {
      // Out of memory: this one waits for its deadline instead.
    }
  }
}

asio::awaitable<bool> MemoryBudget::waitForRoom(std::size_t n,
                                                std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  // Off the list however the wait ends, even when the coroutine is destroyed
  // while it waits.
  struct Unlist {
    MemoryBudget& budget;
    const std::shared_ptr<Waiter>& waiter;
    ~Unlist() {
      std::lock_guard lock(budget.mutex_);
      auto& list = budget.waiters_;
      const auto at = std::find(list.begin(), list.end(), waiter);
      if (at != list.end()) list.erase(at);
      budget.waiting_.store(list.size());
    }
  } unlist{*this, waiter};
  bool room = fits(n);
  while (!room && std::chrono::steady_clock::now() < deadline) {
    bool listed = false;
    {
      std::lock_guard lock(mutex_);
      if (!shutDown_) {
        waiters_.push_back(waiter);
        waiting_.store(waiters_.size());
        listed = true;
      }
    }
    if (!listed) break;
    // Room given back before the waiter was listed woke nobody: look again.
    room = fits(n);
    if (room) break;
    waiter->timer.expires_at(deadline);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    room = fits(n);
  }
  co_return room;
}

bool BudgetShare::tryRaise(std::size_t n) noexcept {
  if (n <= held_) return true;
  if (!budget_.tryTake(n - held_)) return false;
  held_ = n;
  return true;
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
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return kNoLimit;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return kNoLimit;
  return value;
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
