/*
 * Checks that wrapping keeps an error's text, code and cause reachable, and that Result holds
 * either a value or an Error.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(Error, WrapChainsTextAndKeepsCause) {
  auto leaf = Error::from(boost::asio::error::connection_refused);
  // Two wraps make a chain of three; only the leaf was given a code, so the match below must walk
  // past both outer errors.
  auto outer = leaf.wrap("dial 127.0.0.1:1").wrap("连接服务器失败");
  EXPECT_EQ(outer.text(), "连接服务器失败: dial 127.0.0.1:1: " + leaf.message());
  EXPECT_TRUE(outer.is(boost::asio::error::connection_refused));
  EXPECT_FALSE(outer.is(boost::asio::error::timed_out));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dial 127.0.0.1:1");
  EXPECT_EQ(fmt::format("{}", outer), outer.text());
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace tovan
