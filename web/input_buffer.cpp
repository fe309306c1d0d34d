#include "web/input_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <new>

namespace web {

namespace {

// A buffer's first step: what every request is read into, taken when its
// first bytes come and given back when its connection goes idle.
constexpr std::size_t kFirstStep = std::size_t{4} << 10;

// The first-step blocks a network thread has given back, taken again first:
// a request on a keep-alive connection then costs no trip through the heap
// for its buffer. At most kMaxSpareFirstSteps (256 KiB) a thread.
class SpareFirstSteps {
 public:
  ~SpareFirstSteps() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  }
  char* take() noexcept { return count_ == 0 ? nullptr : blocks_[--count_]; }
  bool give(char* p) noexcept {
    if (count_ == blocks_.size()) return false;
    blocks_[count_++] = p;
    return true;
  }

 private:
  static constexpr std::size_t kMaxSpareFirstSteps = 64;
  std::array<char*, kMaxSpareFirstSteps> blocks_{};
  std::size_t count_ = 0;
};

thread_local SpareFirstSteps spareFirstSteps;

}  // namespace

char* allocateInput(std::size_t bytes) {
  if (bytes == kFirstStep) {
    if (char* p = spareFirstSteps.take()) return p;
  }
  if (bytes < kInputPagesFrom) return static_cast<char*>(::operator new(bytes));
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void freeInput(char* p, std::size_t bytes) noexcept {
  if (bytes == kFirstStep && spareFirstSteps.give(p)) return;
  if (bytes < kInputPagesFrom) {
    ::operator delete(p);
  } else {
    munmap(p, bytes);
  }
}

std::size_t InputBuffer::grownCapacity(std::size_t limit, std::size_t most) const noexcept {
  const std::size_t held = size();
  const std::size_t free = capacity() - held;
  if (held >= limit || !(free == 0 || (lastReadFilled_ && free < most))) return capacity();
  // Doubling keeps the copies to about the bytes held, in all.
  return std::min(limit, std::max(kFirstStep, 2 * capacity()));
}

std::size_t InputBuffer::readRoom(std::size_t limit, std::size_t most) {
  const std::size_t held = size();
  if (held >= limit) return 0;
  reserve(grownCapacity(limit, most));
  return std::min({capacity() - held, limit - held, most});
}

void InputBuffer::commitRead(std::size_t offered, std::size_t taken) {
  commit(taken);
  lastReadFilled_ = taken == offered;
}

}  // namespace web
