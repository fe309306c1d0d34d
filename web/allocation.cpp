/*
 * Hands out and takes back input blocks, choosing the source by size alone: first steps from a
 * per-thread stack of freed blocks or else the heap, other sizes below kInputPagesFrom from the
 * heap, the rest from mmap. Nothing is recorded with a block, so freeInput must get the byte count
 * that allocateInput got. A block joins the stack of the thread that frees it, so no lock is
 * needed.
 */
#include "web/allocation.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <new>

namespace web {

namespace {

// The first-step blocks a network thread has given back, taken again first.
class SpareFirstSteps {
 public:
  ~SpareFirstSteps() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  }
  char* take() noexcept { return count_ == 0 ? nullptr : blocks_[--count_]; }
  bool give(char* p) noexcept {
    if (count_ == keep_) return false;
    blocks_[count_++] = p;
    return true;
  }
  void keep(std::size_t n) noexcept {
    // Clamped to the array's size, because give() checks only keep_ before it writes.
    keep_ = std::min(n, blocks_.size());
    while (count_ > keep_) ::operator delete(blocks_[--count_]);
  }

 private:
  std::array<char*, kSpareFirstSteps> blocks_{};
  std::size_t count_ = 0;
  std::size_t keep_ = kLeastCachedPerThread;
};

thread_local SpareFirstSteps spareFirstSteps;

}  // namespace

void keepFreedFirstSteps(std::size_t n) noexcept { spareFirstSteps.keep(n); }

void setAllocationPolicy() noexcept {
  mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
}

void boundMallocArenas() noexcept {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

char* allocateInput(std::size_t bytes) {
  if (bytes == kInputFirstStep) {
    if (char* p = spareFirstSteps.take()) return p;
  }
  if (bytes < kInputPagesFrom) return static_cast<char*>(::operator new(bytes));
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void freeInput(char* p, std::size_t bytes) noexcept {
  // When give() refuses, the block falls through to operator delete.
  if (bytes == kInputFirstStep && spareFirstSteps.give(p)) return;
  if (bytes < kInputPagesFrom) {
    ::operator delete(p);
  } else {
    munmap(p, bytes);
  }
}

}  // namespace web
