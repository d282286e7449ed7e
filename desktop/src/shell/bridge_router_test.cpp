#include "shell/bridge_router.hpp"

#include <gtest/gtest.h>

namespace tirnel::shell {
namespace {

struct RecordingOpener : UrlOpener {
  std::vector<std::string> opened;
  Result<> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
};

struct Outcome {
  int settled = 0;
  bool ok = false;
  std::string text;
};

class BridgeRouterTest : public ::testing::Test {
 protected:
  Outcome route(const std::string& message, const std::string& uri = "tirnel://localhost/index.html",
                const std::string& label = "main") {
    Outcome o;
    router_.route(message, uri, label, [&o](bool ok, std::string text) {
      ++o.settled;
      o.ok = ok;
      o.text = std::move(text);
    });
    return o;
  }
  AppContext context_ = build_context();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  BridgeRouter router_{context_, greet_only_dispatcher(), opener_};
};

TEST_F(BridgeRouterTest, CallsSettleOnceWithTheResultOrTheFailureText) {
  struct Case {
    std::string message;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"cmd":"greet","args":{"name":"Ann"}})", true, "Hello, Ann! You've been greeted from C++!"},
      {R"({"cmd":"Greet","args":{"name":"Ann"}})", false, "Command Greet not found"},
      {R"({"cmd":"greet ","args":{}})", false, "Command greet  not found"},
      {R"({"cmd":"","args":{}})", false, "Command  not found"},
      {R"({"cmd":"greet","args":{}})", false,
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {R"({"cmd":"plugin:window|title","args":{}})", true, "Tirnel加速器"},
      {R"({"cmd":"plugin:window|set_title","args":{"title":"x"}})", false,
       "plugin:window|set_title not allowed. Command not found"},
      {R"({"cmd":"plugin:tray|new","args":{}})", false, "Command plugin:tray|new not found"},
      {R"(not json)", false, "Invalid bridge message"},
      {R"({"args":{}})", false, "Invalid bridge message"},
  };
  for (const auto& c : cases) {
    auto o = route(c.message);
    EXPECT_EQ(o.settled, 1) << c.message;
    EXPECT_EQ(o.ok, c.ok) << c.message;
    EXPECT_EQ(o.text, c.text) << c.message;
  }
}

TEST_F(BridgeRouterTest, OnlyOurOwnPageMayCallAnything) {
  for (std::string uri : {"https://evil.example/", "tirnel://localhost.evil/", "about:blank", ""}) {
    auto o = route(R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x.example/"}})", uri);
    EXPECT_FALSE(o.ok) << uri;
    auto g = route(R"({"cmd":"greet","args":{"name":"Ann"}})", uri);
    EXPECT_FALSE(g.ok) << uri;
  }
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_FALSE(route(R"({"cmd":"plugin:window|title"})", "tirnel://localhost/", "other").ok);
}

TEST_F(BridgeRouterTest, TheOpenerGetsInScopeAddressesByteForByte) {
  std::string url = "https://example.com/a%20b?token=%E4%B8%AD&x=1#frag";
  auto o = route(R"({"cmd":"plugin:opener|open_url","args":{"url":")" + url + R"("}})");
  EXPECT_TRUE(o.ok);
  for (std::string bad : {"ftp://example.com/", "file:///etc/passwd", "/usr/share/applications/x.desktop"}) {
    auto r = route(R"({"cmd":"plugin:opener|open_url","args":{"url":")" + bad + R"("}})");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.text.find(bad), std::string::npos) << "the failure never quotes the address";
  }
  ASSERT_EQ(opener_->opened.size(), 1u);
  EXPECT_EQ(opener_->opened[0], url);
}

TEST(ReplyEnvelopeTest, CarriesTheTextWhole) {
  EXPECT_EQ(reply_envelope(true, "id"), R"({"ok":true,"value":"id"})");
  EXPECT_EQ(reply_envelope(false, "失败: boom \"q\""), R"({"ok":false,"value":"失败: boom \"q\""})");
}

}  // namespace
}  // namespace tirnel::shell
