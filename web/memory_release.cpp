/*
 * Trims freed heap memory after connections fall.
 */
#include "web/memory_release.hpp"

#include <malloc.h>

namespace web {

void MemoryRelease::closed(std::size_t open) noexcept {
  // With open above peak_ the difference wraps, but the second test returns.
  if (peak_ - open < after_ || open > peak_ / 2) return;
  ::malloc_trim(0);
  peak_ = open;
}

}  // namespace web
