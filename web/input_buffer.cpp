#include "web/input_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace web {

char* allocateInput(std::size_t bytes) {
  if (bytes < kInputPagesFrom) return static_cast<char*>(::operator new(bytes));
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void freeInput(char* p, std::size_t bytes) noexcept {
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
  constexpr std::size_t kFirstStep = std::size_t{4} << 10;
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
