#include "client/socks5/relay_buffer.hpp"

#include <gtest/gtest.h>

namespace tovan::socks5 {
namespace {

// Full reads double the buffer up to the cap; a short read gives it back (and a much shorter one
// halves the next), so a direction that goes quiet holds nothing.
TEST(RelayBuffer, GrowsWhileReadsFillItAndGoesBackWhenDrained) {
  RelayBuffer buf;
  EXPECT_FALSE(buf.held());
  std::size_t size = RelayBuffer::kMinSize;
  while (size < RelayBuffer::kMaxSize) {
    ASSERT_EQ(buf.get().size(), size);
    buf.afterRead(size);
    size *= 2;
  }
  ASSERT_EQ(buf.get().size(), RelayBuffer::kMaxSize);
  buf.afterRead(RelayBuffer::kMaxSize);
  EXPECT_TRUE(buf.held()) << "at the cap a full read keeps the buffer for the next";
  EXPECT_EQ(buf.get().size(), RelayBuffer::kMaxSize);

  buf.afterRead(RelayBuffer::kMaxSize - 1);
  EXPECT_FALSE(buf.held());
  EXPECT_EQ(buf.get().size(), RelayBuffer::kMaxSize) << "a nearly full read keeps the size";
  buf.afterRead(100);
  EXPECT_FALSE(buf.held());
  EXPECT_EQ(buf.get().size(), RelayBuffer::kMaxSize / 2);
  for (int i = 0; i < 10; ++i) {
    buf.get();
    buf.afterRead(1);
  }
  EXPECT_EQ(buf.size(), RelayBuffer::kMinSize) << "never below the floor";
}

// The thread's cache hands a released buffer to the next direction that asks for that size.
TEST(RelayBuffer, ReleasedBufferIsReusedOnTheSameThread) {
  const void* first = nullptr;
  {
    RelayBuffer a;
    first = a.get().data();
  }
  RelayBuffer b;
  EXPECT_EQ(b.get().data(), first);
}

}  // namespace
}  // namespace tovan::socks5
