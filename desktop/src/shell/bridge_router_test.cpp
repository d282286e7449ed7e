/*
 * Drives the router from message text to answer, with a real context and command dispatcher and a
 * fake opener. The fixture's route helper sends one message, runs the io_context until the work is
 * done and returns the answers. The tests check the exact texts, the refusal of foreign pages and
 * windows, and which addresses reach the opener.
 */
#include "shell/bridge_router.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "commands/command_bridge.hpp"
#include "commands/command_dispatcher.hpp"

namespace tirnel::shell {
namespace {

using nlohmann::json;

// Keeps each address and reports success without opening anything, so a test can see exactly what
// got past the checks.
struct RecordingOpener : platform::UrlOpener {
  std::vector<std::string> opened;
  boost::asio::awaitable<Result<>> open(std::string url) override {
    opened.push_back(std::move(url));
    co_return Result<>{};
  }
};

class BridgeRouterTest : public ::testing::Test {
 protected:
  // Routes one message and runs whatever it started; returns every answer sent.
  std::vector<json> route(const json& message, const std::string& uri = "tirnel://localhost/index.html",
                          const std::string& label = "main") {
    std::vector<json> answers;
    // The callback writes to a local by reference, so answers have to arrive before run_for
    // returns.
    router_.route(message.dump(), uri, label, [&answers](std::string a) { answers.push_back(json::parse(a)); });
    // An io_context that has run out of work stays stopped until restarted, and some tests route
    // several messages.
    io_.restart();
    // Returns as soon as no work is left; five seconds is only the upper limit.
    io_.run_for(std::chrono::seconds(5));
    return answers;
  }
  json call(std::string cmd, json args) { return {{"id", 7}, {"cmd", std::move(cmd)}, {"args", std::move(args)}}; }

  // Members are built in this order, and the later ones use the earlier: the dispatcher needs the
  // executor, and the router needs the context, dispatcher and opener.
  boost::asio::io_context io_;
  AppContext context_ = build_context();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  commands::CommandDispatcher dispatcher_{io_.get_executor(), std::make_shared<commands::CommandServices>()};
  BridgeRouter router_{context_,
                       [this](std::string_view m, Send send) {
                         commands::CommandBridge(dispatcher_, std::move(send)).receive(m);
                       },
                       opener_, io_.get_executor()};
};

// The two refused shell commands differ on purpose: "set_title" is missing from the window area of
// the table, while "plugin:tray|new" is listed but has no handler. In "greet  not found" the
// double space comes from the trailing space in the command, which is not trimmed.
TEST_F(BridgeRouterTest, AnswersOnceWithTheResultOrTheFailureText) {
  struct Case {
    json message;
    bool ok;
    std::string text;
  } cases[] = {
      {call("greet", {{"name", "Ann"}}), true, "Hello, Ann! You've been greeted from C++!"},
      {call("Greet", {{"name", "Ann"}}), false, "Command Greet not found"},
      {call("greet ", json::object()), false, "Command greet  not found"},
      {call("plugin:window|title", json::object()), true, "Tirnel加速器"},
      {call("plugin:app|version", json::object()), true, "0.1.0"},
      {call("plugin:window|set_title", {{"title", "x"}}), false, "plugin:window|set_title not allowed"},
      {call("plugin:tray|new", json::object()), false, "Command plugin:tray|new not found"},
  };
  for (const auto& c : cases) {
    auto answers = route(c.message);
    // Exactly one answer: none would leave the call unsettled, and two would settle it twice.
    ASSERT_EQ(answers.size(), 1u) << c.message;
    EXPECT_EQ(answers[0]["id"], 7) << c.message;
    EXPECT_EQ(answers[0]["ok"], c.ok) << c.message;
    EXPECT_EQ(answers[0][c.ok ? "value" : "error"], c.text) << c.message;
  }
}

TEST_F(BridgeRouterTest, OnlyOurOwnPageMayCallAnything) {
  for (std::string uri : {"https://evil.example/", "tirnel://localhost.evil/", "about:blank", ""}) {
    auto opened = route(call("plugin:opener|open_url", {{"url", "https://x.example/"}}), uri);
    auto greeted = route(call("greet", {{"name", "Ann"}}), uri);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(greeted.size(), 1u);
    EXPECT_FALSE(opened[0]["ok"]) << uri;
    EXPECT_FALSE(greeted[0]["ok"]) << uri;
  }
  // A refused answer is not enough; the opener must not have been called either.
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_FALSE(route(call("plugin:window|title", json::object()), "tirnel://localhost/", "other")[0]["ok"]);
}

TEST_F(BridgeRouterTest, TheOpenerGetsInScopeAddressesByteForByte) {
  // Escapes, query and fragment are included because decoding or re-encoding any of them would
  // change the address.
  std::string url = "https://example.com/a%20b?token=%E4%B8%AD&x=1#frag";
  EXPECT_TRUE(route(call("plugin:opener|open_url", {{"url", url}}))[0]["ok"]);
  for (std::string bad : {"ftp://example.com/", "file:///etc/passwd", "/usr/share/applications/x.desktop"}) {
    auto answer = route(call("plugin:opener|open_url", {{"url", bad}}))[0];
    EXPECT_FALSE(answer["ok"]) << bad;
    EXPECT_EQ(answer["error"].get<std::string>().find(bad), std::string::npos) << "never quotes the address";
  }
  // Only the first address arrived; the three out-of-scope ones were stopped before the opener.
  ASSERT_EQ(opener_->opened.size(), 1u);
  EXPECT_EQ(opener_->opened[0], url);
}

}  // namespace
}  // namespace tirnel::shell
