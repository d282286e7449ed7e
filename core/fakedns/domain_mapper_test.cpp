/*
 * Checks the two-way table between names and fake addresses against real pools. The tests store
 * names through a mapper, look them up from both sides and, where eviction is at stake, compare
 * the pool's allocation count and the shared Statistics with what should have gone. Lookups change
 * the order of use as well as stores, so the sequence of calls inside a test decides which name is
 * evicted next.
 */
#include "fakedns/domain_mapper.hpp"

#include <gtest/gtest.h>

namespace tovan::fakedns {
namespace {

ip::address addr(const char* text) { return ip::make_address(text); }

// The mapper is built on a reference to the pool, so pool is declared before it and destroyed
// after it. The CIDR must be a valid IPv4 one, as the result is dereferenced at once.
struct V4Mapper {
  std::unique_ptr<Pool> pool;
  std::shared_ptr<Statistics> stats = std::make_shared<Statistics>();
  std::unique_ptr<DomainMapper> mapper;
  V4Mapper(const char* cidr, std::int64_t max) : pool(std::move(*Pool::New(cidr))) {
    mapper = NewMapper(*pool, max, stats);
  }
};

TEST(Mapper, StoresOnceAndLooksUpBothWays) {
  V4Mapper m("127.100.0.0/16", 10);
  auto a = m.mapper->Store("a.test");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "127.100.0.1");
  EXPECT_EQ(m.mapper->Store("a.test"), a) << "a mapped name keeps its address";
  EXPECT_EQ(m.pool->Allocated(), 1) << "and takes no new one";
  EXPECT_EQ(m.mapper->GetIP("a.test"), a);
  EXPECT_EQ(m.mapper->GetDomain(ip::address(*a)), "a.test");
  EXPECT_EQ(m.mapper->GetDomain(addr("::ffff:127.100.0.1")), "a.test");
  EXPECT_FALSE(m.mapper->GetDomain(addr("127.100.0.2"))) << "in the pool but never handed out";
  EXPECT_FALSE(m.mapper->GetIP("A.test")) << "names keep their case";
  EXPECT_FALSE(m.mapper->StoreV6("a.test"));
  EXPECT_FALSE(m.mapper->GetIPv6("a.test"));
  EXPECT_EQ(m.mapper->Size(), 1u);
}

TEST(Mapper, EvictsTheLeastRecentlyUsed) {
  V4Mapper m("127.100.0.0/16", 2);
  auto a = m.mapper->Store("a");
  auto b = m.mapper->Store("b");
  ASSERT_TRUE(m.mapper->GetIP("a"));  // a is now the more recent
  auto c = m.mapper->Store("c");
  EXPECT_FALSE(m.mapper->GetIP("b"));
  EXPECT_FALSE(m.mapper->GetDomain(ip::address(*b)));
  EXPECT_EQ(m.mapper->GetIP("a"), a);
  EXPECT_EQ(m.mapper->GetIP("c"), c);
  EXPECT_EQ(m.stats->MappingEvicted.load(), 1u);
  EXPECT_EQ(m.stats->IPRecycled.load(), 1u);
  // Three addresses taken and one released: 3 - 1 = 2.
  EXPECT_EQ(m.pool->Allocated(), 2) << "b's address counts as released";
  EXPECT_EQ(m.mapper->Size(), 2u);

  // A reverse lookup counts as use too.
  ASSERT_TRUE(m.mapper->GetDomain(ip::address(*a)));
  // The checks above left c newer than a; the reverse lookup turned that round, so d pushes out c.
  m.mapper->Store("d");
  EXPECT_FALSE(m.mapper->GetIP("c"));
  EXPECT_TRUE(m.mapper->GetIP("a"));
}

TEST(Mapper, NoLimitMeansTenThousand) {
  for (std::int64_t max : {0, -5}) {
    V4Mapper m("127.100.0.0/16", max);
    // The inclusive bound stores one name more than the limit. The /16 has 65534 addresses, so
    // none comes round and the single eviction is due to the limit alone.
    for (int i = 0; i <= kDefaultCacheSize; ++i) m.mapper->Store("n" + std::to_string(i));
    EXPECT_EQ(m.mapper->Size(), static_cast<std::size_t>(kDefaultCacheSize));
    EXPECT_FALSE(m.mapper->GetIP("n0"));
    EXPECT_EQ(m.stats->MappingEvicted.load(), 1u);
  }
}

TEST(Mapper, AnAddressComingRoundAgainLeavesItsOldNameFirst) {
  // Two addresses, room for ten names: the third name gets the first address back.
  V4Mapper m("10.0.0.0/30", 10);
  auto a = m.mapper->Store("a");
  m.mapper->Store("b");
  auto c = m.mapper->Store("c");
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*c, *a);
  EXPECT_EQ(m.mapper->GetDomain(ip::address(*c)), "c");
  EXPECT_FALSE(m.mapper->GetIP("a")) << "a must not keep an address that now means c";
  EXPECT_EQ(m.mapper->Size(), 2u);
  // a counts as evicted although the limit of ten was never reached; its release brings three
  // hand-outs down to 2.
  EXPECT_EQ(m.stats->MappingEvicted.load(), 1u);
  EXPECT_EQ(m.pool->Allocated(), 2);
}

TEST(MapperV6, BothFamiliesShareTheLimit) {
  auto pool = UnifiedPool::New("127.100.0.0/16", "fd00:7f64::/64", false);
  ASSERT_TRUE(pool);
  auto stats = std::make_shared<Statistics>();
  auto mapper = NewMapperV6(**pool, 3, stats);
  auto x4 = mapper->Store("x");
  auto x6 = mapper->StoreV6("x");
  ASSERT_TRUE(x4 && x6);
  // Uses x's IPv4 mapping for the last time; the calls after it refresh only the IPv6 one, which
  // is a separate entry in the order of use.
  EXPECT_EQ(mapper->GetDomain(ip::address(*x4)), "x");
  EXPECT_EQ(mapper->StoreV6("x"), x6);
  EXPECT_EQ(mapper->GetIPv6("x"), x6);
  EXPECT_EQ(mapper->GetDomain(ip::address(*x6)), "x");
  EXPECT_EQ(mapper->Size(), 2u) << "one name, two places";
  mapper->Store("y");
  mapper->Store("z");  // the fourth place: x's IPv4 mapping is the oldest
  EXPECT_FALSE(mapper->GetIP("x"));
  EXPECT_EQ(mapper->GetIPv6("x"), x6);
  EXPECT_EQ(mapper->Size(), 3u);
  EXPECT_EQ(stats->MappingEvicted.load(), 1u);
  // x, y and z took three IPv4 addresses and the eviction gave one back.
  EXPECT_EQ((*pool)->V4()->Allocated(), 2);
  EXPECT_EQ((*pool)->V6()->Allocated(), 1);

  auto noV4 = UnifiedPool::New("", "fd00:7f64::/64", false);
  auto onlyV6 = NewMapperV6(**noV4, 3, stats);
  EXPECT_FALSE(onlyV6->Store("x"));
  EXPECT_TRUE(onlyV6->StoreV6("x"));
}

}  // namespace
}  // namespace tovan::fakedns
