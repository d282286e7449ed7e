// The mappers and pools hammered from many threads at once, built with ThreadSanitizer: a data
// race fails the run, and afterwards every mapping must still lead both ways.
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "fakedns/domain_mapper.hpp"

using namespace tovan::fakedns;

namespace {

// A plain int is enough: check is called only from the main thread, after the workers have been
// joined.
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

void hammer(DomainMapper& mapper, bool v6) {
  constexpr int kThreads = 8, kOps = 20000, kNames = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each thread the same operations on every run; only
      // their interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kOps; ++i) {
        std::string name = "host" + std::to_string(rng() % kNames) + ".test";
        switch (rng() % 6) {
          case 0:
          case 1:
            // The reverse lookup's result is ignored because another thread may evict the mapping
            // between the two calls, so a miss or another name is legitimate here.
            if (auto ip = mapper.Store(name)) (void)mapper.GetDomain(ip::address(*ip));
            break;
          case 2:
            if (v6) {
              if (auto ip = mapper.StoreV6(name)) (void)mapper.GetDomain(ip::address(*ip));
            }
            break;
          case 3:
            (void)mapper.GetIP(name);
            break;
          case 4:
            (void)mapper.GetIPv6(name);
            break;
          default:
            (void)mapper.Size();
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int n = 0; n < kNames; ++n) {
    std::string name = "host" + std::to_string(n) + ".test";
    // With the workers gone and no further stores, nothing is evicted during this pass, so both
    // directions must agree exactly.
    if (auto ip = mapper.GetIP(name)) check(mapper.GetDomain(ip::address(*ip)) == name, "IPv4 mapping leads back");
    if (auto ip = mapper.GetIPv6(name)) check(mapper.GetDomain(ip::address(*ip)) == name, "IPv6 mapping leads back");
  }
  // The 100 repeats the limit that main gives both mappers and has to change with it.
  check(mapper.Size() <= 100, "the recency limit holds");
}

}  // namespace

int main() {
  {
    // 62 addresses against 400 names and room for 100: the sequence keeps coming round to
    // addresses that other names still hold.
    auto pool = Pool::New("127.100.0.0/26");
    auto stats = std::make_shared<Statistics>();
    auto mapper = NewMapper(**pool, 100, stats);
    hammer(*mapper, false);
    // With 62 addresses the limit of 100 is never reached, so every eviction here comes from an
    // address being drawn again. A missed or doubled release would make the pool's count differ
    // from the mapper's size.
    check((*pool)->Allocated() == static_cast<std::int64_t>(mapper->Size()), "every mapped address counted once");
    check(stats->MappingEvicted.load() == stats->IPRecycled.load(), "evictions and recycling agree");
  }
  {
    // Here each range holds more than 100 addresses, so the shared limit forces evictions, with
    // both families competing for the same room.
    auto pool = UnifiedPool::New("127.100.0.0/24", "fd00:7f64::/120", false);
    auto stats = std::make_shared<Statistics>();
    auto mapper = NewMapperV6(**pool, 100, stats);
    hammer(*mapper, true);
  }
  if (failures == 0) std::printf("mapper stress: ok\n");
  // The exit status carries the result, so a failed check fails the run.
  return failures == 0 ? 0 : 1;
}
