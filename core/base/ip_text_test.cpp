#include "base/ip_text.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(IPText, Rfc5952WithOnlyMappedAddressesDotted) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case table[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::102:304", "::102:304"},  // first 96 bits zero, yet not mapped: stays IPv6
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // equal runs: the first is shortened
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run wins
      {"fe80::ffff:1.2.3.4", "fe80::ffff:102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},  // IPv4-translated is no mapped address
      {"0:0:0:0:0:1:0:0", "::1:0:0"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IPText(boost::asio::ip::make_address(c.in)), c.want);
  }
}

}  // namespace
}  // namespace tovan
