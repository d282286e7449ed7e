#include "base/async.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tovan {
namespace {

net::awaitable<Result<int>> slow(Clock::duration d) {
  co_await sleepFor(d);
  co_return 7;
}

TEST(WithDeadline, TimerWinsOverSlowOperation) {
  net::io_context io;
  std::optional<Result<int>> got;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got = co_await withDeadline(slow(10s), Clock::now() + 20ms);
  }, logEscaped{"test"});
  io.run_for(5s);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(net::error::timed_out));
}

TEST(WithDeadline, OperationWinsBeforeDeadlineAndWithoutOne) {
  net::io_context io;
  std::vector<Result<int>> got;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got.push_back(co_await withDeadline(slow(1ms), Clock::now() + 5s));
    got.push_back(co_await withDeadline(slow(1ms), Clock::time_point::max()));
  }, logEscaped{"test"});
  io.run_for(5s);
  ASSERT_EQ(got.size(), 2u);
  for (auto& r : got) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
  }
}

}  // namespace
}  // namespace tovan
