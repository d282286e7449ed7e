#include "base/name_lookup.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"

namespace tovan {
namespace {

// A resolver whose names starting with "slow" take `delay` to answer, as a distant DNS server would.
SystemNameLookup::BlockingLookup slowResolver(Clock::duration delay, std::atomic<int>* running = nullptr) {
  return [delay, running](const std::string& name) -> Result<AddressList> {
    if (running) ++*running;
    if (name.starts_with("slow")) std::this_thread::sleep_for(delay);
    if (running) --*running;
    if (name.ends_with(".invalid")) return Error("no such host");
    return AddressList{net::ip::make_address("192.0.2.1")};
  };
}

// The system resolver on numeric names only, so nothing leaves the machine.
TEST(SystemNameLookup, AnswersOnTheCallersThread) {
  SystemNameLookup lookup;
  net::io_context io;
  std::thread::id ioThread;
  std::vector<std::thread::id> resumedOn;
  std::vector<std::string> got;
  bool failedEmpty = false;
  runTest(io, [&]() -> net::awaitable<void> {
    ioThread = std::this_thread::get_id();
    for (std::string name : {"127.0.0.1", "::1"}) {
      auto r = co_await lookup.lookup(name);
      resumedOn.push_back(std::this_thread::get_id());
      got.push_back(r && !r->empty() ? r->front().to_string() : "<failed>");
    }
    auto empty = co_await lookup.lookup("");
    resumedOn.push_back(std::this_thread::get_id());
    failedEmpty = !empty;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(failedEmpty);
  ASSERT_EQ(resumedOn.size(), 3u);
  for (auto id : resumedOn) EXPECT_EQ(id, ioThread);
}

// Lookups started together all end within one lookup's time, each on its caller's strand, and a
// fast name is answered while the slow ones are still under way.
TEST(SystemNameLookup, LookupsRunSideBySide) {
  constexpr int kSlow = 32;
  constexpr auto kDelay = 1000ms;
  SystemNameLookup lookup(slowResolver(kDelay));
  net::io_context io;
  const auto start = Clock::now();
  std::atomic<int> slowDone = 0, wrongThread = 0;
  Clock::duration fastTook{}, slowestTook{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlow; ++i) {
    auto strand = net::make_strand(io);
    net::co_spawn(strand, [&, strand, i]() -> net::awaitable<void> {
      auto r = co_await lookup.lookup(fmt::format("slow{}.example", i));
      if (!strand.running_in_this_thread()) ++wrongThread;
      EXPECT_TRUE(r) << r.error().text();
      slowestTook = std::max(slowestTook, Clock::now() - start);
      ++slowDone;
    }, logEscaped{"slow"});
  }
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await sleepFor(100ms);  // the slow ones are all under way by now
    auto r = co_await lookup.lookup("fast.example");
    EXPECT_TRUE(r);
    fastTook = Clock::now() - start;
  }, logEscaped{"fast"});
  for (int t = 0; t < 2; ++t) threads.emplace_back([&] { io.run_for(10s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(slowDone, kSlow);
  EXPECT_EQ(wrongThread, 0);
  EXPECT_LT(fastTook, kDelay / 2);
  EXPECT_LT(slowestTook, kDelay * 2) << "lookups waited for each other";
}

TEST(SystemNameLookup, TheBoundQueuesWhatIsBeyondIt) {
  SystemNameLookup lookup(slowResolver(300ms), 2);
  net::io_context io;
  int done = 0;
  for (int i = 0; i < 4; ++i)
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      if (co_await lookup.lookup("slow.example")) ++done;
    }, logEscaped{"lookup"});
  const auto start = Clock::now();
  io.run_for(5s);
  EXPECT_EQ(done, 4);
  EXPECT_GE(Clock::now() - start, 550ms);  // two rounds of two
  EXPECT_LE(lookup.threads(), 2u);
}

// A caller that gives up resumes at once; the lookup finishes on its own, into nothing, even
// after the caller's io_context is gone.
TEST(SystemNameLookup, AbandonedLookupsLeaveTheCallerAtOnce) {
  std::atomic<int> running = 0;
  SystemNameLookup lookup(slowResolver(500ms, &running));
  {
    net::io_context io;
    auto r = runFor(io, withDeadline(lookup.lookup("slow.example"), Clock::now() + 50ms), 2s);
    EXPECT_TRUE(!r && r.error().is(net::error::timed_out));
    EXPECT_EQ(running, 1);
    // And one whose io_context goes away while it waits.
    net::co_spawn(io, [&]() -> net::awaitable<void> { (void)co_await lookup.lookup("slow.example"); },
                  logEscaped{"lookup"});
    io.run_for(50ms);
  }
  for (int i = 0; i < 200 && running > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 0);
}

TEST(SystemNameLookup, FailuresNameTheLookup) {
  SystemNameLookup lookup(slowResolver(0s));
  net::io_context io;
  auto r = runFor(io, lookup.lookup("gone.invalid"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lookup gone.invalid: no such host");
}

}  // namespace
}  // namespace tovan
