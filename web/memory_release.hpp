#pragma once

// Memory a flood of connections leaves behind, given back to the system.
// The allocator returns to the system by itself only the free end of each
// heap; the blocks of thousands of connections freed between a few still in
// use stay with the process, and the resident memory with them. Once a
// thread's connections have fallen to half their peak, and by at least its
// share of kReleaseAfterClosed, the free pages of every heap go back (malloc_trim),
// and the peak is counted again from there: a flood that leaves costs a few
// such walks through the heaps, steady traffic none.

#include <cstddef>

namespace web {

class MemoryRelease {
 public:
  // `after`: the closed connections that make a walk worth it.
  explicit MemoryRelease(std::size_t after) noexcept : after_(after) {}

  void opened(std::size_t open) noexcept {
    if (open > peak_) peak_ = open;
  }
  void closed(std::size_t open) noexcept;

 private:
  std::size_t after_;
  std::size_t peak_ = 0;
};

}  // namespace web
