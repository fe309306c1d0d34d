#include "web/idle_connections.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A connection whose close may find a request's first bytes waiting.
struct FakeConnection final : web::IdleConnections::Member {
  FakeConnection() : Member(close) {}
  static bool close(Member& m) noexcept {
    auto& c = static_cast<FakeConnection&>(m);
    if (c.bytesWaiting) return false;
    c.closed = true;
    return true;
  }
  bool bytesWaiting = false;
  bool closed = false;
};

// The oldest idle connection on which nothing waits is the one closed; one
// whose request has begun stays listed, and past kIdleCloseTries such
// connections none is closed.
TEST(IdleConnections, ClosesTheOldestWithNothingWaiting) {
  struct Case {
    std::vector<bool> waiting;  // oldest first
    int closed;                 // which one closes, -1 none
  };
  const std::size_t tries = web::kIdleCloseTries;
  std::vector<bool> allWaiting(tries, true);
  std::vector<bool> lastBeyond(tries, true);
  lastBeyond.push_back(false);
  std::vector<bool> lastWithin(tries - 1, true);
  lastWithin.push_back(false);
  const std::array cases = {
      Case{{}, -1},
      Case{{false, false}, 0},
      Case{{true, false, false}, 1},
      Case{allWaiting, -1},
      Case{lastWithin, static_cast<int>(tries) - 1},
      Case{lastBeyond, -1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    web::IdleConnections list;
    std::vector<FakeConnection> conns(c.waiting.size());
    for (std::size_t k = 0; k < conns.size(); ++k) {
      conns[k].bytesWaiting = c.waiting[k];
      list.add(conns[k]);
    }
    EXPECT_EQ(list.closeOldest(), c.closed >= 0);
    for (std::size_t k = 0; k < conns.size(); ++k) {
      EXPECT_EQ(conns[k].closed, static_cast<int>(k) == c.closed) << k;
    }
    EXPECT_EQ(list.size(), conns.size() - (c.closed >= 0 ? 1 : 0));
    for (auto& conn : conns) list.remove(conn);
  }
}

}  // namespace
