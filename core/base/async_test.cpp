/*
 * Races a coroutine that sleeps and then yields 7 against deadlines and an outer cancellation,
 * checking which side ends the wait. Each case spawns onto its own io_context, runs it for a
 * bounded time, then inspects results captured by reference.
 */
#include "base/async.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tovan {
namespace {

net::awaitable<Result<int>> slow(Clock::duration d) {
  co_await sleepFor(d);
  co_return 7;
}

TEST(WithDeadline, TimerWinsOverSlowOperation) {
  // A deadline already past, too, ends the operation rather than waiting for it.
  for (auto deadline : {Clock::now() + 20ms, Clock::now() - 1s}) {
    net::io_context io;
    std::optional<Result<int>> got;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      got = co_await withDeadline(slow(10s), deadline);
    }, logEscaped{"test"});
    // Half of the operation's 10s, so a deadline that failed to cancel it would leave `got` empty.
    io.run_for(5s);
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().is(net::error::timed_out));
  }
}

// The caller's own cancellation (here the `||` it sits in) reaches the operation under the deadline.
TEST(WithDeadline, CancellingTheCallerEndsTheOperation) {
  net::io_context io;
  std::optional<std::size_t> winner;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    // `||` resumes only once both arms have finished, so after sleepFor wins at 20ms the cancelled
    // arm must also end before `winner` is set.
    auto first = co_await (withDeadline(slow(10s), Clock::now() + 10s) || sleepFor(20ms));
    winner = first.index();
  }, logEscaped{"test"});
  io.run_for(5s);
  ASSERT_TRUE(winner) << "the operation outlived its caller's cancellation";
  EXPECT_EQ(*winner, 1u);
}

TEST(WithDeadline, OperationWinsBeforeDeadlineAndWithoutOne) {
  net::io_context io;
  std::vector<Result<int>> got;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got.push_back(co_await withDeadline(slow(1ms), Clock::now() + 5s));
    // time_point::max() means no deadline: the operation is awaited directly, without a timer.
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
