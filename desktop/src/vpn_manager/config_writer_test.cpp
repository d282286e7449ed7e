/*
 * Checks the text that generate_config produces: the whole document for both routing modes, then
 * single fragments for protocol, token and address. Cases start from node(), which fills a
 * VpnConfig with fixed values and leaves the ports at their defaults. The last case expects an
 * error, because JSON text has to be UTF-8. No process or file is involved, so the cases do not
 * depend on each other.
 */
#include "vpn_manager/config_writer.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tirnel::vpn_manager {
namespace {

VpnConfig node(std::string protocol = "WS", std::string token = "tok") {
  VpnConfig c;
  c.domain = "node.example";
  c.port = "443";
  c.group_name = "group";
  c.user_token = std::move(token);
  c.agent_protocol = std::move(protocol);
  return c;
}

TEST(GenerateConfig, GoldenTextForBothModes) {
  auto smart = node();
  auto global = node();
  global.global_proxy = true;
  // The text is compared whole, so key order and indentation count. 5080 is the default
  // kSocksPort, and "ws" is node()'s "WS" lower-cased.
  const char* kTemplate = R"({
  "client": {
    "encrypt": true,
    "protocol": "ws",
    "routing": {
      "builtin_mode": true,
      "routing_mode": "MODE"
    },
    "server_addr": "node.example:443",
    "socks5_port": 5080,
    "token": "tok"
  },
  "log_level": "info"
})";
  for (auto [config, mode] : {std::pair{smart, "foreign_direct"}, std::pair{global, "all_proxy"}}) {
    std::string want = kTemplate;
    // The search is case-sensitive, so it skips "routing_mode" and finds the four-character
    // placeholder.
    want.replace(want.find("MODE"), 4, mode);
    auto text = generate_config(config);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, want);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 13);  // 14 lines, none after the last "}"
  }
}

TEST(GenerateConfig, ProtocolIsLowerCasedWithTheFullMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"KCP", "kcp"},
      {"h2c", "h2c"},
      {"QUIC", "quic"},
      {"Ws", "ws"},
      {"TCP-Ä", "tcp-ä"},
      {"İ", "i\xcc\x87"},  // one character becomes two
      {"", ""},
  };
  for (const auto& c : cases) {
    auto text = generate_config(node(c.in));
    ASSERT_TRUE(text);
    // Both quotes are part of the pattern, so a longer or shorter protocol value would not match.
    EXPECT_NE(text->find(fmt::format("\"protocol\": \"{}\",", c.want)), std::string::npos) << c.in << "\n" << *text;
  }
}

TEST(GenerateConfig, TokenAndAddressAreWrittenAsGivenWithJsonEscaping) {
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"a\"b", R"("token": "a\"b")"},
      {"a\\b", R"("token": "a\\b")"},
      {"a/b", R"("token": "a/b")"},
      {"line\nbreak\t", R"("token": "line\nbreak\t")"},
      {std::string("\x01", 1), R"("token": "\u0001")"},
      {"令牌é", "\"token\": \"令牌é\""},
      {"", R"("token": "")"},
  };
  for (const auto& c : cases) {
    auto text = generate_config(node("ws", c.token));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(c.want), std::string::npos) << *text;
  }
  // Host and port are joined unchecked: an IPv6 host gets no brackets.
  VpnConfig odd = node();
  odd.domain = "::1";
  odd.port = "not-a-port";
  auto text = generate_config(odd);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("server_addr": "::1:not-a-port")"), std::string::npos);
  EXPECT_NE(text->find(R"("socks5_port": 5080)"), std::string::npos);
}

TEST(GenerateConfig, TextThatIsNotUtf8CannotBeWritten) {
  auto text = generate_config(node("ws", "bad\xff"));
  ASSERT_FALSE(text);
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.error().message().rfind("生成配置失败: ", 0), 0u) << text.error().message();
}

}  // namespace
}  // namespace tirnel::vpn_manager
