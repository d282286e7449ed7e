/*
 * Tests ParseHostPort directly, and Resolver against a local HTTPS stub that the suite starts once
 * and its tests share. A test builds its own Resolver, in most cases from stubOptions(), so no
 * cached answer passes from one test to the next, and runs lookups through runCoro or on an
 * io_context of its own. The name asked for selects how the stub behaves: plain records, errors,
 * oversized bodies, silence. Several of its answers carry counters, which lets a test see a cache
 * hit or a reused connection from the returned address alone.
 */
#include "doh/doh_resolver.hpp"

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/service_process.hpp"

namespace tovan::doh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using IPs = std::vector<std::string>;

// Runs one coroutine on a private io_context and returns its value. An empty optional means that
// the coroutine threw or that 20 s ran out; a Result holding an error is still a value, which is
// why the macros below check the two levels separately. T must be default constructible, because
// asio passes an empty T beside an exception.
template <class T>
std::optional<T> runCoro(net::awaitable<T> op) {
  net::io_context ctx;
  std::optional<T> out;
  net::co_spawn(ctx, std::move(op), [&out](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
  });
  // Returns as soon as the coroutine is done, so 20 s is only a ceiling. It must stay above the 10
  // s that a lookup can spend on two queries of 5 s each.
  ctx.run_for(20s);
  return out;
}

// The HTTPS stub service (tests/service/doh_stub.py), one per test process.
class DohStub {
 public:
  // ServiceProcess::start counts as successful here when the text it returns is empty. dir_ is set
  // before the launch, so stop() removes the directory even when the launch fails.
  bool start() {
    // mkdtemp writes the generated name over the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/doh_stub_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::string script = std::string(TIRNEL_SOURCE_DIR) + "/tests/service/doh_stub.py";
    return service_.start(script, {dir_}, 20s).empty();
  }

  // The process is stopped first, so that the directory is not removed while the script may be
  // using it. dir_ is still empty when mkdtemp failed, and then there is nothing to remove.
  void stop() {
    service_.stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string endpoint() const { return fmt::format("https://127.0.0.1:{}/dns-query", service_.port()); }
  std::string caFile() const { return dir_ + "/cert.pem"; }

 private:
  tirnel::testing::ServiceProcess service_;
  std::string dir_;
};

class DohResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A resolver that honoured these would fail every query: it must use no proxy.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      setenv(name, "http://127.0.0.1:9", 1);
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    stub_ = new DohStub;
    started_ = stub_->start();
  }
  static void TearDownTestSuite() {
    stub_->stop();
    delete stub_;
    stub_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so without a running stub each test
  // reports this one message instead of its own failed queries.
  void SetUp() override { ASSERT_TRUE(started_) << "the DoH stub did not start"; }

  // Valid only after SetUpTestSuite has created the stub. The resolvers made from these options
  // are separate, but the stub's counters live as long as its process: names such as count.test,
  // flaky.test and v6only.test are therefore used by one test each, and asking for them elsewhere
  // would shift the expected answers.
  static ResolverOptions stubOptions() {
    ResolverOptions o;
    o.endpoint = stub_->endpoint();
    o.caFile = stub_->caFile();
    return o;
  }

  static std::optional<Result<IPs>> resolveHost(Resolver& r, std::string host) {
    return runCoro(r.ResolveHost(std::move(host)));
  }
  static std::optional<Result<IPs>> resolveAll(Resolver& r, std::string address) {
    return runCoro(r.ResolveAddrAll(std::move(address)));
  }

  static inline DohStub* stub_ = nullptr;
  static inline bool started_ = false;
};

// Expands to two statements and evaluates r several times, so pass a variable and not a call, and
// do not use it as the unbraced body of an if. ASSERT_ returns from the enclosing function, which
// therefore has to return void.
#define ASSERT_RESOLVED(r)                   \
  ASSERT_TRUE(r.has_value()) << "no result"; \
  ASSERT_TRUE(*r) << r->error().text()

#define ASSERT_FAILED(r)                     \
  ASSERT_TRUE(r.has_value()) << "no result"; \
  ASSERT_FALSE(*r)

// Without brackets a text splits only at a single colon, which is why a bare 2001:db8::1 stays
// whole. Brackets may also surround a plain name, and isIP describes the host once they are
// removed. An address inside a text that did not split does not count: "[2001:db8::1]x:443" has
// isIP false.
TEST(ParseHostPortTest, SplitsAndRecognisesIPs) {
  struct Case {
    std::string in, host, port;
    bool isIP;
  };
  const Case cases[] = {
      {"203.0.113.9:8443", "203.0.113.9", "8443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]", "2001:db8::1", "", true},
      {"2001:db8::1", "2001:db8::1", "", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "", true},
      {"198.51.100.1", "198.51.100.1", "", true},
      {"node.example:443", "node.example", "443", false},
      {"node.example", "node.example", "", false},
      {"node.example:", "node.example", "", false},
      {"[node.example]:443", "node.example", "443", false},
      // Texts that do not split are all host.
      {"wss://node.example:443", "wss://node.example:443", "", false},
      {"[2001:db8::1]x:443", "[2001:db8::1]x:443", "", false},
      {"[2001:db8::1:443", "[2001:db8::1:443", "", false},
  };
  for (const auto& c : cases) {
    auto hp = ParseHostPort(c.in);
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().text();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    EXPECT_EQ(hp->isIP, c.isIP) << c.in;
  }
  for (const char* noHost : {"", ":443", "[]:443"}) EXPECT_FALSE(ParseHostPort(noHost)) << noHost;
}

TEST_F(DohResolverTest, IPLiteralsNeedNoQuery) {
  // Nothing listens there: any query would fail.
  Resolver r(ResolverOptions{.endpoint = "https://127.0.0.1:1/dns-query"});
  struct Case {
    std::string in;
    IPs want;
  };
  // The result gets brackets only where a port follows: "[2001:db8::1]" loses its own because
  // there is no port to separate.
  const Case cases[] = {
      {"203.0.113.9:8443", {"203.0.113.9:8443"}},
      {"[2001:db8::1]:443", {"[2001:db8::1]:443"}},
      {"[2001:db8::1]", {"2001:db8::1"}},
      {"198.51.100.1", {"198.51.100.1"}},
  };
  for (const auto& c : cases) {
    auto got = resolveAll(r, c.in);
    ASSERT_RESOLVED(got);
    EXPECT_EQ(**got, c.want) << c.in;
  }
  auto host = resolveHost(r, "2001:db8::1");
  ASSERT_RESOLVED(host);
  EXPECT_THAT(**host, ElementsAre("2001:db8::1"));

  // The compiled-in endpoint is never asked about an address.
  auto builtin = NewResolver();
  auto got = resolveAll(*builtin, "203.0.113.9:8443");
  ASSERT_RESOLVED(got);
  EXPECT_THAT(**got, ElementsAre("203.0.113.9:8443"));
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A core whose node is an address never asks: its resolver must cost no thread and no HTTPS
// client until a name needs one.
TEST_F(DohResolverTest, ResolverAskedNothingStartsNothing) {
  const auto before = threadCount();
  {
    Resolver r(stubOptions());
    auto got = resolveAll(r, "203.0.113.9:8443");
    ASSERT_RESOLVED(got);
    // Taken after the address lookup and before the first name lookup, so a thread started by the
    // constructor or by the address path would show up here.
    EXPECT_EQ(threadCount(), before);
    auto named = resolveHost(r, "both.test");
    ASSERT_RESOLVED(named);
  }
  EXPECT_EQ(threadCount(), before) << "the query loop outlived its resolver";
}

// The HTTPS client is made by whichever query comes first; here the first queries come from
// several threads at the same moment, as they do when a core's workers dial at once.
TEST_F(DohResolverTest, FirstQueriesFromManyThreadsAtOnce) {
  Resolver r(stubOptions());
  constexpr int kThreads = 8;
  std::vector<std::optional<Result<IPs>>> results(kThreads);
  // Holds the eight threads until the last one arrives, so that their first queries overlap.
  // Without it an early thread could finish creating the client before the others ask.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes only its own element and the vector keeps its size, so no lock is
      // needed; the elements are read after the joins.
      results[i] = resolveHost(r, i % 2 ? "both.test" : "mixed.test");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_RESOLVED(results[i]);
    EXPECT_FALSE((*results[i])->empty());
  }
}

TEST_F(DohResolverTest, ARecordsComeBeforeAAAAWithPortsJoined) {
  Resolver r(stubOptions());
  auto host = resolveHost(r, "both.test");
  ASSERT_RESOLVED(host);
  EXPECT_THAT(**host, ElementsAre("192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"));

  auto all = resolveAll(r, "both.test:443");
  ASSERT_RESOLVED(all);
  EXPECT_THAT(**all, ElementsAre("192.0.2.1:443", "192.0.2.2:443", "[2001:db8::1]:443",
                                 "[2001:db8::2]:443"));

  auto noPort = resolveAll(r, "both.test");
  ASSERT_RESOLVED(noPort);
  EXPECT_THAT(**noPort, ElementsAre("192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"));
}

TEST_F(DohResolverTest, AddressListPutsIPv4AndMappedFirstAndDropsNonAddresses) {
  Resolver r(stubOptions());
  auto host = resolveHost(r, "mixed.test");
  ASSERT_RESOLVED(host);
  EXPECT_THAT(**host, ElementsAre("192.0.2.1", "bogus", "2001:db8::1", "::ffff:192.0.2.9"));

  auto all = resolveAll(r, "mixed.test:8443");
  ASSERT_RESOLVED(all);
  EXPECT_THAT(**all,
              ElementsAre("192.0.2.1:8443", "[::ffff:192.0.2.9]:8443", "[2001:db8::1]:8443"));
}

TEST_F(DohResolverTest, AliasRecordsAreSkipped) {
  Resolver r(stubOptions());
  auto got = resolveHost(r, "alias.test");  // its AAAA query finds nothing: ignored
  ASSERT_RESOLVED(got);
  EXPECT_THAT(**got, ElementsAre("192.0.2.10", "192.0.2.11"));
}

// The name has to be escaped in the query string. Sent raw, its "&" would end the name at "a" and
// add a second type parameter.
TEST_F(DohResolverTest, NameIsSentAsOneQueryValue) {
  Resolver r(stubOptions());
  auto got = resolveHost(r, "a&type=AAAA.test");
  ASSERT_RESOLVED(got);
  EXPECT_THAT(**got, ElementsAre("192.0.2.77"));
}

// An answer is good up to and including an age of 5 s, counted from when it was fetched. The hit
// at 4 s does not extend it, so 6 s asks again and gets the second answer; that one has age 4 s at
// 10 s and just over 5 s at 11.001 s, where the third is fetched.
TEST_F(DohResolverTest, CacheKeepsAnAnswerForFiveSeconds) {
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  auto options = stubOptions();
  options.now = [now] { return *now; };
  Resolver r(options);
  const Clock::time_point start = *now;
  // The stub's answer counts its A queries for this name.
  struct Step {
    Clock::duration at;
    const char* want;
  };
  const Step steps[] = {
      {0s, "198.51.100.1"}, {4s, "198.51.100.1"},  {5s, "198.51.100.1"},
      {6s, "198.51.100.2"}, {10s, "198.51.100.2"}, {11s + 1ms, "198.51.100.3"},
  };
  for (const auto& s : steps) {
    *now = start + s.at;
    auto got = resolveHost(r, "count.test");
    ASSERT_RESOLVED(got);
    EXPECT_THAT(**got, ElementsAre(s.want)) << "at " << s.at.count();
  }
}

// One family with records is enough for a lookup to succeed, and the IPv4 query that found nothing
// does not keep the result out of the cache.
TEST_F(DohResolverTest, V6OnlyNameGivesItsAAAAListAndCachesIt) {
  Resolver r(stubOptions());
  for (int i = 0; i < 2; ++i) {
    auto got = resolveAll(r, "v6only.test:443");
    ASSERT_RESOLVED(got);
    EXPECT_THAT(**got, ElementsAre("[2001:db8::1]:443")) << "lookup " << i;  // ::2 if asked again
  }
}

TEST_F(DohResolverTest, FailuresNameBothQueries) {
  Resolver r(stubOptions());
  struct Case {
    std::string name;
    std::vector<std::string> parts;
  };
  // The AAAA query is made even when the A query has failed, so both reasons appear in the text.
  // They can differ: for servfail-a.test the first reports status 2 while the second merely finds
  // no records.
  const Case cases[] = {
      {"nx.test",
       {"failed to resolve nx.test: IPv4 error: DNS query failed with status: 3, "
        "IPv6 error: DNS query failed with status: 3"}},
      {"servfail-a.test",
       {"failed to resolve servfail-a.test: IPv4 error: DNS query failed with status: 2, "
        "IPv6 error: no AAAA records found for servfail-a.test"}},
      {"http500.test",
       {"failed to resolve http500.test: IPv4 error: DoH query failed with status: 500, "
        "IPv6 error: DoH query failed with status: 500"}},
      {"http404.test", {"IPv4 error: DoH query failed with status: 404"}},
      {"badjson.test",
       {"IPv4 error: [json.exception.parse_error", "IPv6 error: [json.exception.parse_error"}},
      {"wrongtype.test", {"IPv4 error: [json.exception.type_error"}},
      {"notobject.test", {"IPv4 error: DoH answer is not a JSON object"}},
      {"huge.test", {"IPv4 error: DoH answer larger than 65536 bytes"}},
      // 30,000 nested lists where an address belongs: read and dropped without deep recursion.
      {"deep.test", {"IPv4 error: [json.exception.type_error"}},
  };
  for (const auto& c : cases) {
    auto got = resolveHost(r, c.name);
    ASSERT_FAILED(got);
    for (const auto& part : c.parts) EXPECT_THAT(got->error().text(), HasSubstr(part)) << c.name;
  }
  auto all = resolveAll(r, "nx.test:443");
  ASSERT_FAILED(all);
  EXPECT_THAT(all->error().text(), HasSubstr("failed to resolve nx.test: IPv4 error:"));
}

TEST_F(DohResolverTest, FailuresAreNotCached) {
  Resolver r(stubOptions());
  auto first = resolveHost(r, "flaky.test");  // the stub refuses its first A query
  ASSERT_FAILED(first);
  EXPECT_THAT(first->error().text(), HasSubstr("IPv4 error: DoH query failed with status: 503"));
  auto second = resolveHost(r, "flaky.test");
  ASSERT_RESOLVED(second);
  EXPECT_THAT(**second, ElementsAre("192.0.2.5"));
}

// The two wss texts fail at different steps. With ":443" there are two colons, so the whole text
// becomes the host and is refused as a name; without it the single colon splits the text into host
// "wss" and port "//node.example", and the port is refused.
TEST_F(DohResolverTest, TextsThatAreNoHostNameAreNotAsked) {
  Resolver r(stubOptions());
  // The stub would answer these with Status 3, so a "failed to resolve" text means a query.
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"wss://node.example:443", "invalid host name: wss://node.example:443"},
      {"wss://node.example", "invalid port in address: wss://node.example"},
      {"", "missing host in address: "},
      {":443", "missing host in address: :443"},
  };
  for (const auto& c : cases) {
    auto got = resolveAll(r, c.in);
    ASSERT_FAILED(got);
    EXPECT_EQ(got->error().text(), c.want) << c.in;
  }
}

// The stub's certificate is trusted only through caFile. With that cleared the system's roots
// apply, and the failure shows that verification stays on.
TEST_F(DohResolverTest, CertificateIsCheckedAgainstTheSystemRootsByDefault) {
  auto options = stubOptions();
  options.caFile.clear();
  Resolver r(options);
  auto got = resolveHost(r, "both.test");
  ASSERT_FAILED(got);
  EXPECT_THAT(got->error().text(), HasSubstr("IPv4 error: SSL peer certificate"));
}

// The names differ so that the second lookup cannot come from the cache. Equal counts mean that
// the stub accepted no connection between the two answers.
TEST_F(DohResolverTest, ConnectionIsReusedAcrossQueries) {
  Resolver r(stubOptions());
  // The stub answers with the number of connections it has accepted so far.
  auto a = resolveHost(r, "conn-a.test");
  auto b = resolveHost(r, "conn-b.test");
  ASSERT_RESOLVED(a);
  ASSERT_RESOLVED(b);
  EXPECT_EQ(**a, **b);
}

TEST_F(DohResolverTest, ManyLookupsAtOnce) {
  Resolver r(stubOptions());
  // Declared after the resolver and so destroyed before it: coroutines still suspended when
  // run_for gives up are gone by the time ~Resolver runs.
  net::io_context ctx;
  const char* names[] = {"both.test", "alias.test", "nx.test", "mixed.test"};
  std::vector<std::optional<Result<IPs>>> results(16);
  for (std::size_t i = 0; i < results.size(); ++i)
    net::co_spawn(ctx, r.ResolveHost(names[i % 4]),
                  [&results, i](std::exception_ptr e, Result<IPs> v) {
                    if (!e) results[i] = std::move(v);
                  });
  ctx.run_for(20s);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    // Index 2 is nx.test, so lookups 2, 6, 10 and 14 must fail and the other twelve succeed.
    EXPECT_EQ(bool(*results[i]), i % 4 != 2) << names[i % 4];
  }
}

// Queries never wait for each other: with a service that never answers, every lookup fails after
// its two queries of 5 s, however many run at once, and a name that is answered comes back at once.
TEST_F(DohResolverTest, UnansweredLookupsDoNotQueue) {
  Resolver r(stubOptions());
  net::io_context ctx;
  constexpr int kMute = 30;
  const auto start = Clock::now();
  std::vector<std::optional<Result<IPs>>> results(kMute);
  std::vector<Clock::duration> took(kMute);
  for (int i = 0; i < kMute; ++i)
    net::co_spawn(ctx, r.ResolveHost(fmt::format("s{}.mute.test", i)),
                  [&results, &took, start, i](std::exception_ptr e, Result<IPs> v) {
                    if (!e) results[i] = std::move(v);
                    took[i] = Clock::now() - start;
                  });
  // Starts at the maximum so that a lookup that does not finish fails the check below. The 3 s
  // limit lies under the 5 s query timeout, so waiting for even one unanswered query would break
  // it.
  Clock::duration answeredAfter = Clock::duration::max();
  net::co_spawn(ctx, [&]() -> net::awaitable<void> {
    co_await sleepFor(200ms);  // the unanswered queries are all under way
    auto v = co_await r.ResolveHost("both.test");
    EXPECT_TRUE(v);
    answeredAfter = Clock::now() - start;
  }, logEscaped{"both"});
  ctx.run_for(40s);
  EXPECT_LT(answeredAfter, 3s);
  for (int i = 0; i < kMute; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_FALSE(*results[i]);
    EXPECT_THAT(results[i]->error().text(), HasSubstr("IPv4 error: Timeout was reached, IPv6 error: Timeout was reached"));
    // Two timeouts of 5 s in a row give about 10 s. Less than 9 s would mean that the two queries
    // overlapped or were cut short.
    EXPECT_GE(took[i], 9s);
    EXPECT_LT(took[i], 13s) << "queries waited for each other";
  }
}

TEST_F(DohResolverTest, SlowServiceTimesOutAfterFiveSeconds) {
  Resolver r(stubOptions());
  auto got = resolveHost(r, "slow.test");  // A answers after 8 s, AAAA at once with Status 3
  ASSERT_FAILED(got);
  EXPECT_EQ(got->error().text(),
            "failed to resolve slow.test: IPv4 error: Timeout was reached, "
            "IPv6 error: DNS query failed with status: 3");
}

}  // namespace
}  // namespace tovan::doh
