#include "base/worker_pool.hpp"

#include <future>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"

namespace tovan {
namespace {

// Each worker runs its own context on one thread of its own, and knows it alone runs it.
TEST(WorkerPool, EachContextRunsAloneOnItsOwnThread) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    std::promise<std::pair<std::thread::id, std::array<bool, 3>>> seen;
    auto here = pool.executor(i);
    auto other = pool.executor((i + 1) % pool.size());
    net::post(here, [&seen, here, other] {
      seen.set_value({std::this_thread::get_id(),
                      {WorkerPool::RunsAlone(here), WorkerPool::RunsAlone(other),
                       WorkerPool::RunsAlone(net::make_strand(here))}});
    });
    auto [id, alone] = seen.get_future().get();
    threads.insert(id);
    EXPECT_TRUE(alone[0]);
    EXPECT_FALSE(alone[1]) << "another worker's context";
    EXPECT_FALSE(alone[2]) << "a strand is not the bare context";
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(WorkerPool::RunsAlone(pool.executor(0))) << "asked from outside the pool";
}

// stop() ends the workers even with a coroutine still waiting on each.
TEST(WorkerPool, StopEndsWorkersWithWorkPending) {
  WorkerPool pool(2);
  for (auto& ex : pool.executors()) net::co_spawn(ex, sleepFor(1h), logEscaped{"test"});
  auto start = Clock::now();
  pool.stop();
  pool.stop();
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace tovan
