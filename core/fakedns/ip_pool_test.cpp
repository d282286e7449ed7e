/*
 * Checks the address pools by themselves: the order and wrap-around of IPv4, the random host part
 * of IPv6, the limits on prefixes and the split by family. Expected values follow from the size of
 * each range, so changing a CIDR changes the counts below it. A pool remembers its position and
 * count between calls, so the steps within a test build on one another.
 */
#include "fakedns/ip_pool.hpp"

#include <gtest/gtest.h>

namespace tovan::fakedns {
namespace {

ip::address addr(const char* text) { return ip::make_address(text); }

TEST(Pool, HandsOutInOrderAndComesRound) {
  auto pool = Pool::New("127.100.0.0/16");
  ASSERT_TRUE(pool);
  auto& p = **pool;
  EXPECT_EQ(p.Size(), 65534u);
  EXPECT_EQ(p.Next().to_string(), "127.100.0.1");
  // Takes the second to the 65533rd address, so that the next call gets the last one.
  for (int i = 2; i < 65534; ++i) p.Next();
  EXPECT_EQ(p.Next().to_string(), "127.100.255.254");
  EXPECT_EQ(p.Next().to_string(), "127.100.0.1");
  // One more than the pool size, since hand-outs are counted and the first address went out twice.
  EXPECT_EQ(p.Allocated(), 65535);
  EXPECT_EQ(p.Available(), 0);  // never below zero

  auto small = Pool::New("10.0.0.0/30");
  ASSERT_TRUE(small);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back((*small)->Next().to_string());
  // The /30 has four addresses and gives out the middle two, so the third call is back at the
  // first.
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}));

  // Host bits in the CIDR are ignored, as a network is meant.
  auto loose = Pool::New("127.100.7.9/16");
  ASSERT_TRUE(loose);
  EXPECT_EQ((*loose)->Next().to_string(), "127.100.0.1");
}

TEST(Pool, ContainsReleaseAndCounts) {
  auto pool = Pool::New("127.100.0.0/24");
  auto& p = **pool;
  for (const char* in : {"127.100.0.0", "127.100.0.1", "127.100.0.255", "::ffff:127.100.0.9"})
    EXPECT_TRUE(p.Contains(addr(in))) << in;
  for (const char* out : {"127.100.1.0", "127.99.255.255", "::1", "fc00::1"}) EXPECT_FALSE(p.Contains(addr(out))) << out;
  auto a = p.Next();
  p.Next();
  EXPECT_EQ(p.Allocated(), 2);
  // A /24 has 256 - 2 = 254 addresses to give; two are out.
  EXPECT_EQ(p.Available(), 252);
  p.Release(ip::address(a));
  p.Release(addr("10.0.0.1"));  // not ours: nothing happens
  EXPECT_EQ(p.Allocated(), 1);
  EXPECT_EQ(p.Next().to_string(), "127.100.0.3") << "a released address is not put back";
}

TEST(Pool, RefusesWhatCannotHoldAddresses) {
  struct Case {
    const char* cidr;
    const char* error;
  } cases[] = {
      {"fc00::/64", "只支持IPv4地址池"},
      {"nonsense", "解析CIDR失败: invalid CIDR address: nonsense"},
      {"127.100.0.0/33", "解析CIDR失败: invalid CIDR address: 127.100.0.0/33"},
      {"127.100.0.0/31", "IPv4地址池前缀 /31 过长，没有可分配的地址（最长 /30）"},
      {"127.100.0.1/32", "IPv4地址池前缀 /32 过长，没有可分配的地址（最长 /30）"},
  };
  // The first three fail to parse as IPv4, and only the first of them parses as IPv6, which earns
  // it the message about the family. The last two are valid ranges that are too small.
  for (const auto& c : cases) {
    auto p = Pool::New(c.cidr);
    ASSERT_FALSE(p) << c.cidr;
    EXPECT_EQ(p.error().text(), c.error);
  }
}

TEST(PoolV6, RandomHostPartInsideThePrefix) {
  auto pool = PoolV6::New("fc00::/64");
  ASSERT_TRUE(pool);
  std::set<ip::address_v6> seen;
  for (int i = 0; i < 50; ++i) {
    auto a = (*pool)->NextV6();
    ASSERT_TRUE(a);
    auto b = a->to_bytes();
    // The first 8 bytes are the /64 prefix and must come through unchanged.
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8), (std::vector<std::uint8_t>{0xfc, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE((*pool)->ContainsV6(ip::address(*a)));
    seen.insert(*a);
  }
  // Leaves room for chance, though a repeat among 50 draws of 64 bits is very unlikely.
  EXPECT_GT(seen.size(), 45u) << "64 random bits should hardly repeat";
  EXPECT_EQ((*pool)->Allocated(), 50);

  // Only the 8 host bits vary; the prefix's own bits stay.
  auto narrow = PoolV6::New("fd00:7f64::ab00/120");
  ASSERT_TRUE(narrow);
  for (int i = 0; i < 20; ++i) {
    auto b = (*narrow)->NextV6()->to_bytes();
    // Byte 14 is the last one of the /120 prefix, and byte 15 holds the 8 random bits.
    EXPECT_EQ(b[14], 0xab);
    EXPECT_NE(b[15], 0xff) << "the top of the range is never drawn";
  }
  // Differs from the prefix in byte 14 alone, 0xac against 0xab, so a comparison that stopped a
  // byte early would accept it.
  EXPECT_FALSE((*narrow)->ContainsV6(addr("fd00:7f64::ac00")));
  EXPECT_FALSE((*narrow)->ContainsV6(addr("127.0.0.1")));

  EXPECT_EQ(PoolV6::New("127.100.0.0/16").error().text(), "IPv6地址池需要IPv6 CIDR");
  EXPECT_EQ(PoolV6::New("zz::/64").error().text(), "解析IPv6 CIDR失败: invalid CIDR address: zz::/64");
  EXPECT_FALSE(PoolV6::New("fc00::1/128"));
}

TEST(UnifiedPool, SendsEachFamilyToItsPool) {
  auto pool = UnifiedPool::New("127.100.0.0/16", "fc00::/64", true);
  ASSERT_TRUE(pool);
  auto& u = **pool;
  EXPECT_TRUE(u.PreferV6());
  EXPECT_TRUE(u.Contains(addr("127.100.3.4")));
  // The mapped form must reach the IPv4 pool, although the address is written as IPv6.
  EXPECT_TRUE(u.Contains(addr("::ffff:127.100.3.4")));
  EXPECT_TRUE(u.Contains(addr("fc00::5")));
  EXPECT_FALSE(u.Contains(addr("fc01::5")));
  auto v4 = u.NextV4();
  auto v6 = u.NextV6();
  ASSERT_TRUE(v4 && v6);
  u.Release(ip::address(*v4));
  u.Release(ip::address(*v6));
  // Each count was 1 after its hand-out; 0 in both shows that each release reached the pool of its
  // own family.
  EXPECT_EQ(u.V4()->Allocated(), 0);
  EXPECT_EQ(u.V6()->Allocated(), 0);

  auto onlyV6 = UnifiedPool::New("", "fc00::/64", false);
  ASSERT_TRUE(onlyV6);
  // A family without a pool yields no address and contains none, where a missing check would
  // follow a null pointer.
  EXPECT_FALSE((*onlyV6)->NextV4());
  EXPECT_FALSE((*onlyV6)->Contains(addr("127.100.0.1")));
  EXPECT_EQ(UnifiedPool::New("", "", false).error().text(), "至少需要提供IPv4或IPv6地址池");
  // The prefix added by UnifiedPool::New tells which of the two ranges was refused, with the
  // pool's own reason after it.
  EXPECT_EQ(UnifiedPool::New("fc00::/64", "fc00::/64", false).error().text(), "创建IPv4池失败: 只支持IPv4地址池");
  EXPECT_EQ(UnifiedPool::New("127.100.0.0/16", "127.100.0.0/16", false).error().text(),
            "创建IPv6池失败: IPv6地址池需要IPv6 CIDR");
}

}  // namespace
}  // namespace tovan::fakedns
