#include "base/placement.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"

namespace tovan {
namespace {

using tcp = net::ip::tcp;

net::awaitable<tcp::socket> dial(tcp::endpoint ep) {
  tcp::socket s(co_await net::this_coro::executor);
  co_await s.async_connect(ep, noThrow);
  co_return s;
}

net::awaitable<void> dialAndClose(tcp::endpoint ep) { (co_await dial(ep)).close(); }

struct Contexts {
  net::io_context a, b, c;
  std::vector<net::any_io_executor> executors() { return {a.get_executor(), b.get_executor(), c.get_executor()}; }
};

// A step: place with `preferred` and keep the lease, or end the lease taken at step `release`.
struct Step {
  std::size_t preferred;
  std::optional<std::size_t> expect;  // the index placed on; none for a release
  int release = -1;
};

TEST(ConnectionPlacer, PrefersItsOwnExecutorAmongTheLeastLoaded) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one at a time stays on the accepting executor",
       {{0, 0}, {0, {}, 0}, {0, 0}, {0, {}, 2}, {0, 0}}},
      {"overlapping connections spread one to an executor, then the accepting one again",
       {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}}},
      {"a freed executor is the least loaded",
       {{0, 0}, {0, 1}, {0, 2}, {0, {}, 1}, {0, 1}}},
      {"the preferred one loses when busier", {{1, 1}, {1, 2}, {1, 0}, {1, 1}}},
      {"no preferred executor: ties rotate", {{9, 1}, {9, 2}, {9, 0}, {9, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Contexts ctx;
    ConnectionPlacer placer(ctx.executors());
    std::vector<ConnectionPlacer::Lease> held(c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.release >= 0) {
        held[static_cast<std::size_t>(s.release)] = {};
        continue;
      }
      auto placed = placer.place(s.preferred);
      EXPECT_EQ(placed.index, *s.expect) << "step " << i;
      EXPECT_TRUE(placed.executor == placer.executor(placed.index));
      held[i] = std::move(placed.lease);
    }
  }
}

// A lease frees its place once, wherever it was moved, and may outlive the placer.
TEST(ConnectionPlacer, LeaseCountsOnceAndOutlivesThePlacer) {
  Contexts ctx;
  ConnectionPlacer::Lease survivor;
  {
    ConnectionPlacer placer(ctx.executors());
    auto first = placer.place(0).lease;
    ConnectionPlacer::Lease moved(std::move(first));
    ConnectionPlacer::Lease assigned;
    assigned = std::move(moved);
    EXPECT_EQ(placer.load(0), 1);
    assigned = placer.place(0).lease;  // the old one ends, the new one is on 1: 0 was taken
    EXPECT_EQ(placer.load(0), 0);
    EXPECT_EQ(placer.load(1), 1);
    survivor = std::move(assigned);
  }
  survivor = {};
}

// Real sockets: a connection that comes while the accepting executor is idle lands there, one
// that overlaps lands on another, and the place is chosen when the connection is taken.
TEST(AcceptPlaced, PlacesEachConnectionWhenItIsTaken) {
  Contexts ctx;
  ConnectionPlacer placer(ctx.executors());
  tcp::acceptor acceptor(ctx.a, {net::ip::make_address("127.0.0.1"), 0});
  auto ep = acceptor.local_endpoint();
  auto body = [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto c1 = co_await dial(ep);
    auto [e1, s1, l1] = co_await acceptPlaced(acceptor, placer, 0);
    CO_ASSERT(!e1);
    EXPECT_TRUE(s1.get_executor() == placer.executor(0));
    auto c2 = co_await dial(ep);
    auto [e2, s2, l2] = co_await acceptPlaced(acceptor, placer, 0);
    CO_ASSERT(!e2);
    EXPECT_TRUE(s2.get_executor() == placer.executor(1)) << "the first is still open";
    // Waiting with nothing in the backlog: the first ends before the third comes, so it is placed
    // on the accepting executor again.
    net::steady_timer later(ex, 20ms);
    later.async_wait([&](auto) {
      s1.close();
      l1 = {};
      net::co_spawn(ex, dialAndClose(ep), logEscaped{"dial"});
    });
    auto [e3, s3, l3] = co_await acceptPlaced(acceptor, placer, 0);
    CO_ASSERT(!e3);
    EXPECT_TRUE(s3.get_executor() == placer.executor(0));
    EXPECT_EQ(placer.load(0), 1);
    EXPECT_EQ(placer.load(1), 1);
    // Closing the acceptor ends a wait with operation_aborted and leaves nothing counted.
    net::post(ex, [&] { acceptor.close(); });
    auto [e4, s4, l4] = co_await acceptPlaced(acceptor, placer, 0);
    EXPECT_EQ(e4, net::error::operation_aborted);
    EXPECT_EQ(placer.load(2), 0);
  };
  runFor(ctx.a, [&]() -> net::awaitable<Result<>> {
    co_await body();
    co_return Result<>{};
  }());
}

}  // namespace
}  // namespace tovan
