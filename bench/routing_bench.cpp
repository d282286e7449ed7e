// Cost of one routing decision that needs no lookup, with DEBUG off as in a running core.
#include <cstdio>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "routing/router.hpp"

namespace {

using namespace tovan;

// Fails every lookup, so a benchmark that strays onto the slow path shows up as wrong answers.
class NoResolver final : public routing::NameResolver {
 public:
  net::awaitable<Result<std::vector<net::ip::address>>> lookup(std::string) override {
    co_return Error("no lookups in benchmarks");
  }
};

void runRoutes(benchmark::State& state, const routing::Router& router, const char* target, const char* want) {
  net::io_context io;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    for (auto _ : state) {
      auto action = co_await router.Route(target);
      if (action != want) state.SkipWithError("unexpected action");
      benchmark::DoNotOptimize(action);
    }
  }, logEscaped{"bench"});
  io.run();
}

logger::Logger& quietLogger() {
  static logger::Logger log("warn", stderr);  // quiet: the routers' INFO lines would drown the table
  return log;
}

void BM_BuiltinIPLiteral(benchmark::State& state) {
  auto router = routing::NewBuiltinRouterWithMode("foreign_direct", quietLogger(), std::make_shared<NoResolver>());
  runRoutes(state, *router, "114.114.114.114", "direct");
}
BENCHMARK(BM_BuiltinIPLiteral);

void BM_BuiltinDomainSetHit(benchmark::State& state) {
  auto router = routing::NewBuiltinRouterWithMode("foreign_direct", quietLogger(), std::make_shared<NoResolver>());
  runRoutes(state, *router, "www.google.com", "proxy");
}
BENCHMARK(BM_BuiltinDomainSetHit);

void BM_AllProxy(benchmark::State& state) {
  auto router = routing::NewBuiltinRouterWithMode("all_proxy", quietLogger(), std::make_shared<NoResolver>());
  runRoutes(state, *router, "www.example.org", "proxy");
}
BENCHMARK(BM_AllProxy);

void BM_RulesTwentyDomainRules(benchmark::State& state) {
  tovan::config::RoutingConfig cfg;
  for (int i = 0; i < 20; ++i) cfg.Rules.push_back({"domain", fmt::format("*.site{}.com", i), "direct"});
  cfg.Rules.push_back({"ip", "10.0.0.0/8", "block"});
  auto router = routing::NewRouter(cfg, quietLogger(), std::make_shared<NoResolver>());
  runRoutes(state, *router, "10.1.2.3:443", "block");
}
BENCHMARK(BM_RulesTwentyDomainRules);

}  // namespace

BENCHMARK_MAIN();
