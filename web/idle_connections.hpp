#pragma once

// The idle connections of one network thread: those waiting for a request of which nothing has come
// yet, holding no buffer and no answer. When descriptors run short the idle ones are closed, the
// oldest first, so that new visitors are served; a client must be ready for an idle connection to
// close at any time anyway (RFC 9112, 9.3). Otherwise an idle connection is kept for as long as its
// client likes.
//
// One thread owns its connections and their list: no lock. How many it
// serves in all is ConnectionCount's.

#include <cstddef>

#include "web/limits.hpp"

namespace web {

class IdleConnections {
  struct Links {
    Links* prev = nullptr;
    Links* next = nullptr;
  };

 public:
  // A connection that can be listed as idle. It unlists itself when it
  // stops being idle, and before it is destroyed.
  class Member : private Links {
   public:
    // `close` ends the connection at once, giving back its descriptor,
    // unless bytes of a request wait on it unread (the connection is then
    // about to leave the list): true when it closed the connection.
    explicit Member(bool (*close)(Member&) noexcept) noexcept : close_(close) {}
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   protected:
    ~Member() = default;

   private:
    friend class IdleConnections;
    bool (*close_)(Member&) noexcept;
  };

  IdleConnections() noexcept { list_.prev = list_.next = &list_; }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // How many are listed.
  std::size_t size() const noexcept { return size_; }

  // Lists the connection as the newest idle one.
  void add(Member& m) noexcept {
    Links& l = m;
    if (l.next != nullptr) return;
    l.prev = list_.prev;
    l.next = &list_;
    list_.prev->next = &l;
    list_.prev = &l;
    ++size_;
  }

  // Unlists the connection if it is listed.
  void remove(Member& m) noexcept {
    Links& l = m;
    if (l.next == nullptr) return;
    l.prev->next = l.next;
    l.next->prev = l.prev;
    l.prev = l.next = nullptr;
    --size_;
  }

  // Closes the oldest idle connection on which nothing waits unread, among
  // the kIdleCloseTries oldest; false when there is none. A connection is
  // listed from the moment it waits until its read's completion runs, which
  // may come after its request's first bytes: closing it then would lose
  // them, and reset the connection.
  bool closeOldest() noexcept {
    Links* l = list_.next;
    for (std::size_t tried = 0; l != &list_ && tried < kIdleCloseTries; ++tried) {
      Member& m = static_cast<Member&>(*l);
      l = l->next;
      if (m.close_(m)) {
        remove(m);
        return true;
      }
    }
    return false;
  }

 private:
  Links list_;  // the oldest first
  std::size_t size_ = 0;
};

}  // namespace web
