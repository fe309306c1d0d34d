#pragma once

// A connection's unparsed input: a buffer that grows with what has arrived,
// in steps, rather than being sized for the most a connection may hold.

#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

#include "web/allocation.hpp"

namespace web {

template <typename T>
struct InputAllocator {
  static_assert(sizeof(T) == 1, "input is bytes");
  using value_type = T;
  InputAllocator() noexcept = default;
  template <typename U>
  InputAllocator(const InputAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return reinterpret_cast<T*>(allocateInput(n)); }
  void deallocate(T* p, std::size_t n) noexcept { freeInput(reinterpret_cast<char*>(p), n); }
  friend bool operator==(const InputAllocator&, const InputAllocator&) noexcept { return true; }
};

class InputBuffer : public boost::beast::basic_flat_buffer<InputAllocator<char>> {
 public:
  explicit InputBuffer(std::size_t limit) : basic_flat_buffer(limit) {}

  // How many bytes the next read may take, at most `most`, so that the
  // buffer holds at most `limit`: what its capacity has free, after doubling
  // that capacity (up to `limit`) when it is full, or when the last read
  // took all it was offered and more is wanted. 0 when it holds `limit`.
  std::size_t readRoom(std::size_t limit, std::size_t most);
  // The capacity that readRoom(limit, most) would leave, without growing.
  std::size_t grownCapacity(std::size_t limit, std::size_t most) const noexcept;
  // Commits what a read took of the room it was offered.
  void commitRead(std::size_t offered, std::size_t taken);

 private:
  bool lastReadFilled_ = false;
};

}  // namespace web
