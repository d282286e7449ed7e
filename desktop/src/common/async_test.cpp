/*
 * These tests drive the lock and the thread-pool helper with real timers and threads. One queues
 * five coroutines on a single thread and checks the order in which they are served. Another has
 * eight coroutines on four threads update one counter through the lock. The last compares thread
 * ids to see where blocking work runs and where its caller resumes. The run_for limits are upper
 * bounds, since each context returns once its work is done.
 */
#include "common/async.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace tirnel {
namespace {

using namespace std::chrono_literals;

net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
}

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  net::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  // The coroutines reach the captures through this lambda object, so it has to outlive io.run_for;
  // id, start and hold are copied into each coroutine.
  auto holder = [&](int id, std::chrono::milliseconds start, std::chrono::milliseconds hold) -> net::awaitable<void> {
    co_await sleep_for(start);
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await sleep_for(hold);
  };
  // 1 holds the lock for 50 ms; 2, 3, 4 queue up in that order while 5 arrives as 1 lets go.
  net::co_spawn(io, holder(1, 0ms, 50ms), net::detached);
  net::co_spawn(io, holder(2, 10ms, 5ms), net::detached);
  net::co_spawn(io, holder(3, 20ms, 5ms), net::detached);
  net::co_spawn(io, holder(4, 30ms, 5ms), net::detached);
  // The release at about 50 ms passes the lock to 2, so 5 waits behind 3 and 4 even if it asks
  // just then.
  net::co_spawn(io, holder(5, 50ms, 0ms), net::detached);
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  net::io_context io;
  AsyncLocked<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto worker = [&]() -> net::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto value = co_await counter.lock();
      // fetch_add returns the count before this worker entered, so anything but 0 means two
      // holders at once.
      if (inside.fetch_add(1) != 0) overlapped = true;
      int seen = *value;
      // Yielding between the read and the write gives a second holder the chance to read the same
      // value, which would leave the total short.
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);  // let others run
      *value = seen + 1;
      // The count drops before value releases the lock at the end of the iteration; the other
      // order could report a false overlap.
      inside.fetch_sub(1);
    }
  };
  for (int i = 0; i < 8; ++i) net::co_spawn(net::make_strand(io), worker(), net::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(10s); });
  io.run_for(10s);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  int total = 0;
  // The first context has stopped after running out of work, so the final read gets its own. Eight
  // workers of 20 rounds make 160.
  net::io_context check;
  net::co_spawn(check, [&]() -> net::awaitable<void> { total = *co_await counter.lock(); }, net::detached);
  check.run_for(1s);
  EXPECT_EQ(total, 160);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  net::io_context io;
  net::thread_pool pool(1);
  std::thread::id worker, resumed;
  int result = 0;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    result = co_await run_blocking(pool, [&] {
      worker = std::this_thread::get_id();
      std::this_thread::sleep_for(20ms);  // the io_context must keep waiting meanwhile
      return 42;
    });
    resumed = std::this_thread::get_id();
  }, net::detached);
  // The context runs on the test's own thread, which is why resumed must equal this thread's id.
  io.run_for(5s);
  pool.join();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

}  // namespace
}  // namespace tirnel
