/*
 * Sizes a connection's reads to demand: readRoom grows the buffer and offers room, then commitRead
 * notes whether the read filled it, which lets the next readRoom grow early.
 */
#include "web/input_buffer.hpp"

#include <algorithm>

namespace web {

std::size_t InputBuffer::grownCapacity(std::size_t limit, std::size_t most) const noexcept {
  const std::size_t held = size();
  const std::size_t free = capacity() - held;
  if (held >= limit || !(free == 0 || (lastReadFilled_ && free < most))) return capacity();
  // Doubling keeps the copies to about the bytes held, in all.
  return std::min(limit, std::max(kInputFirstStep, 2 * capacity()));
}

std::size_t InputBuffer::readRoom(std::size_t limit, std::size_t most) {
  const std::size_t held = size();
  if (held >= limit) return 0;
  reserve(grownCapacity(limit, most));
  // Capacity may already exceed a limit smaller than an earlier call's, so the limit is applied
  // again here.
  return std::min({capacity() - held, limit - held, most});
}

void InputBuffer::commitRead(std::size_t offered, std::size_t taken) {
  commit(taken);
  lastReadFilled_ = taken == offered;
}

}  // namespace web
