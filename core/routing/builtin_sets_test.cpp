/*
 * Pins down the built-in domain and block sets, CIDR parsing and matching, and the parsing of IP
 * literals. The block test works out its expected answers from its own list of first octets, so a
 * change to the compiled-in blocks has to be made in both places.
 */
#include "routing/builtin_sets.hpp"

#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "routing/ip_network.hpp"

namespace tovan::routing {
namespace {

TEST(BuiltinDomains, SizesAndShapeOfBothSets) {
  auto cn = chineseDomainList();
  auto foreign = foreignDomainList();
  // Exact counts make an added or dropped name show up here.
  EXPECT_EQ(cn.size(), 53u);
  EXPECT_EQ(foreign.size(), 55u);

  // Only the last two labels of a name are looked up, so anything else could never match.
  const std::regex twoLabels("[a-z0-9-]+\\.[a-z0-9-]+");
  std::set<std::string_view> seen;
  for (auto list : {cn, foreign}) {
    for (auto name : list) {
      EXPECT_TRUE(std::regex_match(std::string(name), twoLabels)) << name;
      // One set collects the names of both lists, so a name that is both Chinese and foreign fails
      // here too.
      EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    }
  }
  for (auto name : cn) {
    EXPECT_TRUE(isChineseDomain(name)) << name;
    EXPECT_FALSE(isForeignDomain(name)) << name;
  }
  for (auto name : foreign) {
    EXPECT_TRUE(isForeignDomain(name)) << name;
    EXPECT_FALSE(isChineseDomain(name)) << name;
  }
  // The lookup neither folds case nor strips subdomains; whoever calls it has to do that.
  EXPECT_FALSE(isChineseDomain("BAIDU.COM"));
  EXPECT_FALSE(isChineseDomain("www.baidu.com"));
}

TEST(BuiltinBlocks, ExactlyTheListedFirstOctets) {
  std::set<int> octets = {1, 14, 27, 36, 39, 42, 49, 58, 59, 60, 61, 101, 103, 106,
                          180, 182, 183, 202, 203, 210, 211};
  for (int o = 110; o <= 125; ++o) octets.insert(o);
  for (int o = 218; o <= 223; ++o) octets.insert(o);
  // 21 octets listed singly, 16 from 110 to 125 and 6 from 218 to 223 make 43.
  ASSERT_EQ(octets.size(), 43u);

  std::set<std::string> expected;
  for (int o : octets) expected.insert(fmt::format("{}.0.0.0/8", o));
  auto blocks = chineseBlockList();
  EXPECT_EQ(std::set<std::string>(blocks.begin(), blocks.end()), expected);
  // The set comparison above would hide a block listed twice; the plain count does not.
  EXPECT_EQ(blocks.size(), 43u);

  // Both ends of every /8, so a merge or search slip at a boundary shows.
  for (int o = 0; o <= 255; ++o) {
    bool want = octets.contains(o);
    for (auto text : {fmt::format("{}.0.0.0", o), fmt::format("{}.255.255.255", o),
                      fmt::format("::ffff:{}.128.0.1", o)}) {
      auto ip = parseIP(text);
      ASSERT_TRUE(ip) << text;
      EXPECT_EQ(isChineseIP(*ip), want) << text;
    }
  }
  for (auto v6 : {"2400:da00::1", "::1", "240e::1", "::114.1.1.1"}) {
    auto ip = parseIP(v6);
    ASSERT_TRUE(ip) << v6;
    EXPECT_FALSE(isChineseIP(*ip)) << v6;
  }
}

TEST(IPNetwork, ParseAndContains) {
  struct Case {
    const char* cidr;
    bool valid;
    std::vector<const char*> inside, outside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3"}, {"11.0.0.0", "9.255.255.255", "::a01:203"}},
      {"10.1.2.3/8", true, {"10.9.9.9"}, {"11.1.2.3"}},  // host bits are allowed and ignored
      {"192.168.1.7/32", true, {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
      {"172.16.0.0/12", true, {"172.31.255.255", "172.16.0.0"}, {"172.32.0.0", "172.15.255.255"}},
      {"0.0.0.0/0", true, {"1.2.3.4", "255.255.255.255", "::ffff:8.8.8.8"}, {"::1", "2001:db8::1"}},
      {"2001:db8::/32", true, {"2001:db8::1", "2001:db8:ffff:ffff::"}, {"2001:db9::", "10.0.0.1"}},
      {"2001:db8::1/128", true, {"2001:db8::1"}, {"2001:db8::2"}},
      {"::/0", true, {"::1", "fe80::1"}, {"1.2.3.4"}},
      {"2001:db8::/33", true, {"2001:db8:7fff::1"}, {"2001:db8:8000::1"}},
      {"10.0.0.0/33", false, {}, {}},
      {"2001:db8::/129", false, {}, {}},
      {"10.0.0.0", false, {}, {}},
      {"10.0.0.0/", false, {}, {}},
      {"10.0.0.0/-1", false, {}, {}},
      {"10.0.0.0/+8", false, {}, {}},
      {"10.0.0.0/8x", false, {}, {}},
      {"fe80::1%eth0/64", false, {}, {}},
      {"example.com/8", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto network = IPNetwork::parse(c.cidr);
    // A wrong result ends the test before network is dereferenced, and the invalid rows have no
    // addresses, so the loops below skip an empty optional.
    ASSERT_EQ(network.has_value(), c.valid) << c.cidr;
    for (auto a : c.inside) EXPECT_TRUE(network->contains(*parseIP(a))) << c.cidr << " " << a;
    for (auto a : c.outside) EXPECT_FALSE(network->contains(*parseIP(a))) << c.cidr << " " << a;
  }
}

TEST(ParseIP, LiteralsOnly) {
  for (auto text : {"1.2.3.4", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) EXPECT_TRUE(parseIP(text)) << text;
  // The last text has nine groups, one more than an IPv6 address can hold.
  for (auto text : {"", "1.2.3", "01.2.3.4", "1.2.3.4.", "[::1]", "fe80::1%eth0", "example.com",
                    "1.2.3.4:80", "2001:db8:0:0:0:0:0:0:1"})
    EXPECT_FALSE(parseIP(text)) << text;
  // Far longer than any literal, so the length check has to refuse it before the text is copied
  // into a fixed buffer.
  EXPECT_FALSE(parseIP(std::string(200, '1')));
}

}  // namespace
}  // namespace tovan::routing
