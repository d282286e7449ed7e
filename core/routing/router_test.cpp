/*
 * Runs destinations through routers and checks the action that comes back, the names that had to
 * be resolved on the way, and the log line that explains it. Most tests are tables: runCases
 * empties the fake resolver's record and the captured log, asks the router through route, then
 * compares. Because that wipes the log, whatever a router writes while being built has to be
 * checked before runCases is called. The tests near the end turn to time and threads: slow lookups
 * must overlap, and one router must serve several threads at once.
 */
#include "routing/router.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tovan::routing {
namespace {

// Answers from a table and remembers what it was asked; a name it does not know fails.
class FakeResolver final : public NameResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> table, Clock::duration delay = {})
      : table_(std::move(table)), delay_(delay) {}

  net::awaitable<Result<std::vector<net::ip::address>>> lookup(std::string name) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(name);
    }
    // The lock's block has ended by now. A std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another one after a co_await. table_ needs no lock, since
    // it is only read after construction.
    if (delay_ != Clock::duration{}) co_await sleepFor(delay_);
    auto it = table_.find(name);
    // A name listed with no addresses passes this check and succeeds with an empty vector, so
    // empty.example and a name outside the table give the router two different results.
    if (it == table_.end()) co_return Error("no such host");
    std::vector<net::ip::address> out;
    for (const auto& text : it->second) out.push_back(net::ip::make_address(text));
    co_return out;
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }

 private:
  std::map<std::string, std::vector<std::string>> table_;
  Clock::duration delay_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

std::shared_ptr<FakeResolver> makeFakeResolver(Clock::duration delay = {}) {
  return std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"example.org", {"8.8.8.8", "114.114.114.114"}},  // only the first address counts
      {"cn-hosted.net", {"114.114.114.114", "8.8.8.8"}},
      {"WWW.BAIDU.COM", {"220.181.38.148"}},
      {"www.google.com.", {"142.250.1.1"}},
      {"mapped.example", {"::ffff:1.2.3.4"}},
      {"v6only.example", {"2001:db8::1"}},
      {"empty.example", {}},
      {"localhost", {"127.0.0.1"}},
  }, delay);
}

// The log lines a router writes, captured in memory.
class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug")
      : file_(open_memstream(&buf_, &len_)), log_(level, file_) {}
  ~LogCapture() {
    std::fclose(file_);
    std::free(buf_);
  }
  logger::Logger& log() { return log_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }
  // Pending output is pushed out before the position moves, or it could be written after the
  // rewind and show up in the next text(). New lines then start again at offset 0.
  void clear() {
    std::fflush(file_);
    std::rewind(file_);
    std::fflush(file_);
    len_ = 0;
  }

 private:
  // buf_ and len_ are declared before file_ because members are initialised in this order: placed
  // after it, their initialisers would overwrite what open_memstream had stored. The stream keeps
  // the addresses of both, so a LogCapture must stay where it was built.
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
  logger::Logger log_;
};

std::string route(const Router& router, std::string destination) {
  net::io_context io;
  // Neither this text nor "<exception>" is an action a test expects, so a decision that hangs past
  // the 5 s or throws shows up as a mismatch that names its cause.
  std::string got = "<no answer>";
  net::co_spawn(io, router.Route(std::move(destination)), [&](std::exception_ptr e, std::string action) {
    got = e ? "<exception>" : std::move(action);
  });
  io.run_for(5s);
  return got;
}

// An empty lookups is a claim, that the resolver was not asked, while an empty line claims nothing
// and skips the log check.
struct Case {
  std::string destination;
  std::string action;
  std::vector<std::string> lookups;  // names the resolver must have been asked, in order
  std::string line;                  // a DEBUG line that must have been written
};

void runCases(const Router& router, FakeResolver& resolver, LogCapture& logs, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    resolver.reset();
    logs.clear();
    EXPECT_EQ(route(router, c.destination), c.action) << "destination '" << c.destination << "'";
    EXPECT_EQ(resolver.asked(), c.lookups) << "destination '" << c.destination << "'";
    if (!c.line.empty()) {
      // The newline pins down the end of the line: an expected "-> direct" is not satisfied by a
      // longer action such as "-> directx".
      EXPECT_NE(logs.text().find("[DEBUG] " + c.line + "\n"), std::string::npos)
          << "destination '" << c.destination << "', log:\n" << logs.text();
    }
  }
}

TEST(BuiltinRouter, ForeignDirect) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewBuiltinRouterWithMode("foreign_direct", logs.log(), resolver);
  EXPECT_NE(logs.text().find("[INFO] 内置路由模式已启用: foreign_direct - 中国网站直连，国外网站代理\n"), std::string::npos);
  EXPECT_TRUE(router->builtinMode());
  EXPECT_EQ(router->builtinModeType(), "foreign_direct");
  runCases(*router, *resolver, logs, {
      {"www.baidu.com", "direct", {}, "内置路由 [中国域名]: www.baidu.com -> direct"},
      {"baidu.com:443", "direct", {}, "内置路由 [中国域名]: baidu.com -> direct"},
      {"a.b.c.bilibili.com", "direct", {}, ""},
      {"mail.google.com", "proxy", {}, "内置路由 [国外域名]: mail.google.com -> proxy"},
      {"example.org", "proxy", {"example.org"}, "内置路由 [域名->国外IP]: example.org(8.8.8.8) -> proxy"},
      {"cn-hosted.net:80", "direct", {"cn-hosted.net"}, "内置路由 [域名->中国IP]: cn-hosted.net(114.114.114.114) -> direct"},
      {"mapped.example", "direct", {"mapped.example"}, ""},
      {"v6only.example", "proxy", {"v6only.example"}, ""},
      {"nowhere.invalid", "proxy", {"nowhere.invalid"}, "内置路由 [域名解析失败]: nowhere.invalid -> proxy"},
      {"empty.example", "proxy", {"empty.example"}, "内置路由 [域名解析失败]: empty.example -> proxy"},
      // Upper case and a trailing dot miss the sets and are resolved instead.
      {"WWW.BAIDU.COM", "direct", {"WWW.BAIDU.COM"}, ""},
      {"www.google.com.", "proxy", {"www.google.com."}, ""},
      // No dot and not an address: the unknown action, with no lookup.
      {"localhost", "proxy", {}, "内置路由 [无效地址]: localhost -> proxy"},
      {"", "proxy", {}, "内置路由 [无效地址]:  -> proxy"},
      {"114.114.114.114", "direct", {}, "内置路由 [中国IP]: 114.114.114.114 -> direct"},
      {"114.114.114.114:53", "direct", {}, ""},
      {"8.8.8.8", "proxy", {}, "内置路由 [国外IP]: 8.8.8.8 -> proxy"},
      {"127.0.0.1", "proxy", {}, ""},
      {"::ffff:114.114.114.114", "direct", {}, ""},
      {"[::ffff:114.114.114.114]:443", "direct", {}, ""},
      // IPv6 keeps all its groups; it is a foreign address, not an invalid one.
      {"2001:db8::1", "proxy", {}, "内置路由 [国外IP]: 2001:db8::1 -> proxy"},
      {"[2001:db8::1]:443", "proxy", {}, "内置路由 [国外IP]: 2001:db8::1 -> proxy"},
      {"[::1]", "proxy", {}, "内置路由 [国外IP]: ::1 -> proxy"},
  });
}

// Destinations that cannot be classified turn around as well: nowhere.invalid and localhost get
// proxy under foreign_direct but direct here, so in both modes they share the action of foreign
// addresses.
TEST(BuiltinRouter, ChinaProxyTurnsEverythingAround) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewBuiltinRouterWithMode("china_proxy", logs.log(), resolver);
  EXPECT_NE(logs.text().find("内置路由模式已启用: china_proxy - 中国网站代理，国外网站直连"), std::string::npos);
  runCases(*router, *resolver, logs, {
      {"www.baidu.com", "proxy", {}, ""},
      {"mail.google.com", "direct", {}, ""},
      {"cn-hosted.net", "proxy", {"cn-hosted.net"}, ""},
      {"example.org", "direct", {"example.org"}, ""},
      {"nowhere.invalid", "direct", {"nowhere.invalid"}, "内置路由 [域名解析失败]: nowhere.invalid -> direct"},
      {"localhost", "direct", {}, "内置路由 [无效地址]: localhost -> direct"},
      {"127.0.0.1", "direct", {}, ""},  // loopback is a foreign address: straight through
      {"1.2.3.4", "proxy", {}, ""},
  });
}

TEST(BuiltinRouter, AllProxyNeverLooksUpAName) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewBuiltinRouterWithMode("all_proxy", logs.log(), resolver);
  EXPECT_NE(logs.text().find("内置路由模式已启用: all_proxy - 全部流量代理"), std::string::npos);
  // A Chinese name, an unresolvable one and a name with no dot get the same action with no lookup.
  // The log line keeps the port, as in example.org:443, while foreign_direct logs baidu.com:443 as
  // baidu.com.
  runCases(*router, *resolver, logs, {
      {"www.baidu.com", "proxy", {}, "全部代理模式: www.baidu.com -> proxy"},
      {"example.org:443", "proxy", {}, "全部代理模式: example.org:443 -> proxy"},
      {"nowhere.invalid", "proxy", {}, ""},
      {"114.114.114.114", "proxy", {}, ""},
      {"localhost", "proxy", {}, ""},
  });
  // Without an injected resolver it must not need one either.
  auto bare = NewBuiltinRouterWithMode("all_proxy", logs.log());
  EXPECT_EQ(route(*bare, "example.org"), "proxy");
}

// Mode names match exactly: ALL_PROXY differs by case and "china_proxy " by one trailing space,
// and both fall back. The log line repeats the name as given, but builtinModeType reports the mode
// in force.
TEST(BuiltinRouter, UnknownModeIsForeignDirect) {
  for (std::string mode : {"", "smart", "ALL_PROXY", "china_proxy "}) {
    LogCapture logs;
    auto resolver = makeFakeResolver();
    auto router = NewBuiltinRouterWithMode(mode, logs.log(), resolver);
    EXPECT_NE(logs.text().find(fmt::format("[INFO] 内置路由模式已启用: {} - 默认模式: 中国直连，国外代理\n", mode)),
              std::string::npos) << mode;
    EXPECT_EQ(router->builtinModeType(), "foreign_direct") << mode;
    runCases(*router, *resolver, logs, {
        {"www.baidu.com", "direct", {}, ""},
        {"mail.google.com", "proxy", {}, ""},
        {"nowhere.invalid", "proxy", {"nowhere.invalid"}, ""},
    });
  }
}

// The first argument is the action for Chinese destinations, the second for foreign ones. Using
// block and direct leaves proxy free as a marker: where it comes back, it is the fallback for a
// destination that could not be classified.
TEST(BuiltinRouter, ExplicitActions) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewBuiltinRouter("block", "direct", logs.log(), resolver);
  EXPECT_NE(logs.text().find("[INFO] 内置路由器已启用 - 中国: block, 国外: direct\n"), std::string::npos);
  EXPECT_EQ(router->builtinModeType(), "");
  runCases(*router, *resolver, logs, {
      {"www.baidu.com", "block", {}, "内置路由 [中国域名]: www.baidu.com -> block"},
      {"1.1.1.1:443", "block", {}, ""},
      {"example.org", "direct", {"example.org"}, ""},
      {"2001:db8::1", "direct", {}, ""},
      // With no mode name the unknown action is always "proxy".
      {"nowhere.invalid", "proxy", {"nowhere.invalid"}, ""},
      {"localhost", "proxy", {}, ""},
  });
  auto blockAll = NewBuiltinRouter("block", "block", logs.log(), resolver);
  EXPECT_EQ(route(*blockAll, "127.0.0.1"), "block");
}

TEST(Router, IsValidIsExact) {
  for (auto a : {"direct", "proxy", "block"}) EXPECT_TRUE(IsValid(a)) << a;
  for (auto a : {"", "DIRECT", "Proxy", "block ", "reject", "directx"}) EXPECT_FALSE(IsValid(a)) << a;
}

config::RoutingConfig rules(std::vector<config::RoutingRule> list) {
  config::RoutingConfig cfg;
  cfg.Rules = std::move(list);
  return cfg;
}

TEST(RulesRouter, FirstMatchingRuleDecides) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewRouter(rules({
      {"ip", "10.0.0.0/8", "direct"},
      {"ip", "10.0.0.0/33", "block"},
      {"ip", "bogus", "block"},
      {"ip", "2001:db8::/32", "block"},
      {"domain", "*.example.com", "direct"},
      {"domain", "a.example.com", "block"},  // shadowed by the rule above
      {"domain", "exact.org", "block"},
      {"regex", ".*", "block"},              // unknown type: never matches
      {"geoip", "xx", "block"},              // never matches, so nothing is looked up for it
      {"geoip", "cn", "DIRECT"},
  }), logs.log(), resolver);
  auto built = logs.text();
  EXPECT_NE(built.find("[WARN] 无效的IP网络格式: 10.0.0.0/33\n"), std::string::npos) << built;
  EXPECT_NE(built.find("[WARN] 无效的IP网络格式: bogus\n"), std::string::npos) << built;
  EXPECT_FALSE(router->builtinMode());

  // The lookups show how far a name got. One settled by a domain rule or by the built-in sets is
  // not resolved; badexample.com falls through the domain rules, is in neither set, and is
  // resolved for the cn rule. localhost is resolved here too, though foreign_direct calls it
  // invalid.
  runCases(*router, *resolver, logs, {
      {"10.1.2.3", "direct", {}, "路由匹配: 10.1.2.3 -> direct (规则: 10.0.0.0/8)"},
      {"10.1.2.3:80", "direct", {}, "路由匹配: 10.1.2.3:80 -> direct (规则: 10.0.0.0/8)"},
      {"::ffff:10.1.2.3", "direct", {}, ""},
      // IPv6 rules can match: the address is not cut at its first colon.
      {"2001:db8::5", "block", {}, "路由匹配: 2001:db8::5 -> block (规则: 2001:db8::/32)"},
      {"[2001:db8::5]:443", "block", {}, ""},
      {"2001:db9::5", "proxy", {}, "路由默认: 2001:db9::5 -> proxy"},
      // "*.S" is S itself and names ending in ".S", nothing else.
      {"example.com", "direct", {}, "路由匹配: example.com -> direct (规则: *.example.com)"},
      {"a.example.com", "direct", {}, ""},
      {"b.a.example.com:443", "direct", {}, ""},
      {"badexample.com", "proxy", {"badexample.com"}, "路由默认: badexample.com -> proxy"},
      {"A.EXAMPLE.COM", "proxy", {"A.EXAMPLE.COM"}, ""},
      {"exact.org", "block", {}, ""},
      {"sub.exact.org", "proxy", {"sub.exact.org"}, ""},
      // A rule's action comes back exactly as written.
      {"www.baidu.com", "DIRECT", {}, "路由匹配: www.baidu.com -> DIRECT (规则: cn)"},
      {"mail.google.com", "proxy", {}, ""},
      {"cn-hosted.net", "DIRECT", {"cn-hosted.net"}, "域名 cn-hosted.net 解析为IP: 114.114.114.114"},
      {"example.org", "proxy", {"example.org"}, "域名 example.org 解析为IP: 8.8.8.8"},
      {"114.114.114.114", "DIRECT", {}, ""},
      {"8.8.8.8", "proxy", {}, ""},
      {"nowhere.invalid", "proxy", {"nowhere.invalid"}, "无法解析域名: nowhere.invalid"},
      {"localhost", "proxy", {"localhost"}, "域名 localhost 解析为IP: 127.0.0.1"},
  });
}

// "!cn" is not the plain opposite of "cn": it needs a destination known to be foreign. A name with
// no address, whether the lookup failed or gave an empty list, does not match and falls to the
// default, proxy.
TEST(RulesRouter, GeoIPNotCn) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewRouter(rules({{"geoip", "!cn", "block"}}), logs.log(), resolver);
  runCases(*router, *resolver, logs, {
      {"mail.google.com", "block", {}, ""},
      {"www.baidu.com", "proxy", {}, ""},
      {"8.8.8.8", "block", {}, ""},
      {"2001:db8::1", "block", {}, ""},
      {"114.114.114.114", "proxy", {}, ""},
      {"example.org", "block", {"example.org"}, ""},
      {"cn-hosted.net", "proxy", {"cn-hosted.net"}, ""},
      {"nowhere.invalid", "proxy", {"nowhere.invalid"}, "无法解析域名: nowhere.invalid"},
      {"empty.example", "proxy", {"empty.example"}, "无法解析域名: empty.example"},
  });
}

// The two /0 networks cover the whole of IPv4 and IPv6, so example.org would be blocked if its
// address were consulted. It gets proxy with no lookup, because ip rules look at literal addresses
// and leave names alone.
TEST(RulesRouter, IPRulesNeverResolveNames) {
  LogCapture logs;
  auto resolver = makeFakeResolver();
  auto router = NewRouter(rules({{"ip", "0.0.0.0/0", "block"}, {"ip", "::/0", "block"},
                                 {"domain", "*.", "direct"}}),
                          logs.log(), resolver);
  runCases(*router, *resolver, logs, {
      {"example.org", "proxy", {}, ""},
      {"www.google.com.", "direct", {}, ""},  // "*." is names with a trailing dot
      {"1.2.3.4", "block", {}, ""},
      {"::1", "block", {}, ""},
  });
}

TEST(Router, DebugLinesAreNotWrittenAtInfo) {
  LogCapture logs("info");
  auto resolver = makeFakeResolver();
  auto router = NewBuiltinRouterWithMode("foreign_direct", logs.log(), resolver);
  auto rulesRouter = NewRouter(rules({{"geoip", "cn", "direct"}}), logs.log(), resolver);
  // Drops the INFO line from building the built-in router, so that the comparison with an empty
  // string covers the decisions alone.
  logs.clear();
  for (auto d : {"www.baidu.com", "example.org", "8.8.8.8", "localhost", "nowhere.invalid"}) {
    route(*router, d);
    route(*rulesRouter, d);
  }
  EXPECT_EQ(logs.text(), "");
}

// A slow lookup must not hold up decisions that need none, nor other lookups.
TEST(Router, SlowLookupDoesNotHoldUpOthers) {
  LogCapture logs;
  auto slow = makeFakeResolver(300ms);
  auto router = NewBuiltinRouterWithMode("foreign_direct", logs.log(), slow);
  net::io_context io;
  std::vector<std::string> order;
  auto start = [&](std::string d) {
    net::co_spawn(io, router->Route(d), [&order, d](std::exception_ptr, std::string action) {
      order.push_back(d + "=" + action);
    });
  };
  start("example.org");
  start("cn-hosted.net");
  start("8.8.8.8");
  start("www.baidu.com");
  // 200 ms ends before the 300 ms lookups do, so just the two decisions without a lookup can be in
  // order, although they were started last.
  io.run_for(200ms);
  EXPECT_EQ(order, (std::vector<std::string>{"8.8.8.8=proxy", "www.baidu.com=direct"}));
  // The waiting timers kept the context from running out of work, so it is not stopped and can be
  // run again without restart().
  io.run_for(5s);
  ASSERT_EQ(order.size(), 4u);
}

// The default resolver's threads grow with demand: decisions that each need a slow system lookup
// all finish within one lookup's time, and a name that answers fast is not held up by them.
TEST(Router, DecisionsNeedingSlowLookupsRunSideBySide) {
  LogCapture logs("warn");
  constexpr auto kDelay = 1000ms;
  auto lookup = std::make_shared<SystemNameLookup>([kDelay](const std::string& name) -> Result<AddressList> {
    // Blocks the thread it runs on, as a system lookup does, whereas FakeResolver's delay suspends
    // only the coroutine. Lookups can therefore overlap here only if they get separate threads.
    if (name.starts_with("slow")) std::this_thread::sleep_for(kDelay);
    return AddressList{net::ip::make_address(name.starts_with("slow") ? "8.8.8.8" : "114.114.114.114")};
  });
  auto router = NewBuiltinRouterWithMode("foreign_direct", logs.log(), lookup);
  net::io_context io;
  constexpr int kSlow = 16;
  const auto start = Clock::now();
  int slowDone = 0;
  Clock::duration slowest{}, fast{};
  for (int i = 0; i < kSlow; ++i)
    net::co_spawn(io, router->Route(fmt::format("slow{}.example", i)),
                  [&](std::exception_ptr, std::string action) {
                    EXPECT_EQ(action, "proxy");
                    ++slowDone;
                    slowest = Clock::now() - start;
                  });
  net::co_spawn(io, router->Route("fast.example"), [&](std::exception_ptr, std::string action) {
    EXPECT_EQ(action, "direct");
    fast = Clock::now() - start;
  });
  io.run_for(10s);
  EXPECT_EQ(slowDone, kSlow);
  // fast.example is started after 16 sleepers; waiting for just one of them to finish would cost
  // about 1000 ms, above the 500 ms allowed here.
  EXPECT_LT(fast, kDelay / 2);
  // One after another the 16 lookups would take 16 s, and even two rounds of eight would reach
  // 2000 ms; a single overlapping round stays below.
  EXPECT_LT(slowest, kDelay * 2) << "decisions waited for each other's lookups";
}

TEST(Router, ManyThreadsShareOneRouter) {
  LogCapture logs("warn");
  auto resolver = makeFakeResolver();
  auto router = NewRouter(rules({{"domain", "*.example.com", "block"}, {"geoip", "cn", "direct"}}),
                          logs.log(), resolver);
  net::io_context io;
  std::atomic<int> wrong = 0, done = 0;
  const std::pair<std::string, std::string> targets[] = {
      {"a.example.com", "block"}, {"www.baidu.com", "direct"}, {"cn-hosted.net", "direct"},
      {"8.8.8.8", "proxy"},      {"example.org", "proxy"},    {"1.0.0.1", "direct"}};
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    const auto& [d, want] = targets[i % std::size(targets)];
    net::co_spawn(io, router->Route(d), [&, want = want](std::exception_ptr e, std::string action) {
      if (e || action != want) ++wrong;
      ++done;
    });
  }
  // The threads start after the decisions are queued, for run_for returns at once when there is no
  // work. Handlers may then finish on several threads together, hence the atomic counters.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(10s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kRounds);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tovan::routing
