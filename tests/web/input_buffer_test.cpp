// A connection's input buffer grows with what arrived, in steps, up to its
// limit: a few bytes cost a small buffer, not the limit.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "web/input_buffer.hpp"

namespace {

// Reads `n` bytes as a socket would: into the room offered, at most `n`.
std::size_t read(web::InputBuffer& buffer, std::size_t limit, std::size_t most, std::size_t n) {
  const std::size_t room = buffer.readRoom(limit, most);
  const std::size_t taken = std::min(room, n);
  std::memset(buffer.prepare(room).data(), 'x', taken);
  buffer.commitRead(room, taken);
  return taken;
}

TEST(InputBuffer, GrowsInStepsWithWhatArrivedUpToItsLimit) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  constexpr std::size_t kMost = std::size_t{64} << 10;
  web::InputBuffer buffer(kLimit);
  // A trickle: one byte at a time keeps the first step.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(read(buffer, kLimit, kMost, 1), 1u);
  EXPECT_EQ(buffer.capacity(), std::size_t{4} << 10);
  // A flood: each read takes what it is offered, and the buffer doubles
  // rather than jumping to the limit.
  std::size_t capacity = buffer.capacity();
  while (buffer.size() < kLimit) {
    ASSERT_GT(read(buffer, kLimit, kMost, kMost), 0u);
    EXPECT_LE(buffer.capacity(), std::max(2 * capacity, buffer.size()));
    EXPECT_LE(buffer.capacity(), kLimit);
    capacity = buffer.capacity();
  }
  EXPECT_EQ(buffer.size(), kLimit);
  EXPECT_EQ(buffer.readRoom(kLimit, kMost), 0u);
  // Consumed and released, it holds nothing.
  buffer.consume(buffer.size());
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), 0u);
}

// A body streaming through, consumed as it comes: reads that take all they
// are offered grow the buffer to one read's worth, no further.
TEST(InputBuffer, StreamingReadsGrowToOneReadsWorth) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  constexpr std::size_t kMost = std::size_t{64} << 10;
  web::InputBuffer buffer(kLimit);
  for (int i = 0; i < 64; ++i) {
    read(buffer, kLimit, kMost, kMost);
    buffer.consume(buffer.size());
  }
  EXPECT_EQ(buffer.readRoom(kLimit, kMost), kMost);
  EXPECT_LE(buffer.capacity(), 2 * kMost);
}

}  // namespace
