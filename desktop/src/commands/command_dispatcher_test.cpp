/*
 * Checks commands from message to answer. Most tests send a call through a bridge harness on a
 * runtime, with fakes for the API and connection control, then compare the settled text and what
 * the fakes recorded. Two tests use the dispatcher directly with an io_context that is not run, so
 * a poll that finds no work shows that no task was started. The responder is also tested alone,
 * since settling once is what the other paths rely on.
 */
#include "commands/command_dispatcher.hpp"

#include <gtest/gtest.h>

#include "commands/command_test_util.hpp"
#include "commands/connection_commands.hpp"

namespace tirnel::commands {
namespace {

using namespace testing;

// Member order matters: the services are built from the two fakes, and the bridge takes the
// runtime's executor and the services. Being declared last, the bridge is also destroyed first,
// while all that it uses still exists.
struct Fixture {
  Runtime runtime;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::shared_ptr<CommandServices> services = [&] {
    auto s = std::make_shared<CommandServices>();
    s->api = api;
    s->connection = connection;
    return s;
  }();
  BridgeHarness bridge{runtime.executor(), services};
};

TEST(CommandDispatcher, TheEighteenNamesAndNothingElse) {
  std::vector<std::string> names;
  for (const auto& e : command_table()) names.emplace_back(e.name);
  // Compared as an ordered list, so reordering the table fails this as surely as adding or
  // dropping a name.
  EXPECT_EQ(names, (std::vector<std::string>{"greet", "login", "register", "send_email_verification",
                                             "get_verification_code", "set_jwt_token", "get_user_info",
                                             "get_node_information", "get_all_nodes_information", "get_app_info",
                                             "get_app_config", "check_version", "open_url", "vpn_connect",
                                             "vpn_disconnect", "vpn_status", "check_proxy_status", "cleanup_on_exit"}));
  net::io_context idle;  // never run: nothing may be started for an unknown name
  CommandDispatcher dispatcher(idle.get_executor(), std::make_shared<CommandServices>());
  // Near misses differ by case, a space, a missing or an extra character. The one with an explicit
  // length of 6 ends in a NUL byte, which a comparison as C strings would wrongly take for greet.
  for (std::string name : std::vector<std::string>{"Greet", "greet ", " greet", "", "GREET", "gree", std::string("greet\0", 6), "vpn_status2", "Login"}) {
    bool settled = false;
    CommandCall call{name, Json::object(), Responder([&](bool, Json) { settled = true; })};
    EXPECT_FALSE(dispatcher.invoke_handler(call)) << name;
    EXPECT_FALSE(call.responder.settled()) << name;  // the call is left to the shell
    EXPECT_EQ(call.name, name);
    // Shows that the responder is still wired to its callback after the refusal, and not merely
    // reported as unsettled.
    call.responder.reject("done");
    EXPECT_TRUE(settled);
  }
  // Zero handlers run means that none of the refused names queued work on the executor.
  EXPECT_EQ(idle.poll(), 0u);
}

TEST(CommandDispatcher, UnknownNamesGetTheShellsTextWithTheNameAsSent) {
  Fixture f;
  EXPECT_EQ(f.bridge.call("Greet", {{"name", "Ann"}}), rejected("Command Greet not found"));
  // The two spaces are intended: one belongs to the name as sent, the other to the message.
  EXPECT_EQ(f.bridge.call("greet ", {{"name", "Ann"}}), rejected("Command greet  not found"));
  // An empty name is still a JSON string, so it passes the bridge's message check and is refused
  // by the dispatcher instead.
  EXPECT_EQ(f.bridge.call(""), rejected("Command  not found"));
}

TEST(CommandDispatcher, GreetIsSettledBeforeDispatchReturnsWithNoRuntimeRunning) {
  net::io_context idle;
  // Empty services are enough, because greet uses nothing but its arguments.
  CommandDispatcher dispatcher(idle.get_executor(), std::make_shared<CommandServices>());
  // An empty name is a valid text and gives "Hello, !", while a null is an error because the key
  // is required. The extra key in the second case is ignored.
  struct Case {
    Json args;
    Settled want;
  } cases[] = {
      {{{"name", "Ann"}}, resolved("Hello, Ann! You've been greeted from C++!")},
      {{{"name", ""}, {"extra", 1}}, resolved("Hello, ! You've been greeted from C++!")},
      {Json::object(), rejected("invalid args `name` for command `greet`: command greet missing required key name")},
      {{{"name", 5}}, rejected("invalid args `name` for command `greet`: invalid type: integer `5`, expected a string")},
      {{{"name", nullptr}}, rejected("invalid args `name` for command `greet`: invalid type: null, expected a string")},
  };
  for (const auto& c : cases) {
    std::optional<Settled> got;
    CommandCall call{"greet", c.args, Responder([&](bool ok, Json v) { got = Settled{ok, v.get<std::string>()}; })};
    EXPECT_TRUE(dispatcher.invoke_handler(call));
    // Stops the test here if nothing has settled, as the next line reads the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // The answer was already there before this poll, and no task was left behind.
  EXPECT_EQ(idle.poll(), 0u);
}

TEST(CommandDispatcher, ArgumentDecodingFailuresTakeNoLockAndSendNothing) {
  Fixture f;
  // Several cases fix which error wins. With email 1 and captcha_code 2 the text names the 2: the
  // JSON object keeps its keys sorted, so captcha_code comes before email, and the wrong type is
  // reported ahead of the missing password. Values are not converted either: a user_id of 42.0 is
  // no integer, and a port of 443 is no string.
  struct Case {
    std::string cmd;
    Json args;
    std::string want;
  } cases[] = {
      {"login", Json::object(), "invalid args `params` for command `login`: command login missing required key params"},
      {"login", {{"params", nullptr}}, "invalid args `params` for command `login`: invalid type: null, expected struct LoginParams"},
      {"login", {{"params", true}}, "invalid args `params` for command `login`: invalid type: boolean `true`, expected struct LoginParams"},
      {"login", {{"params", {{"email", "a"}, {"password", "p"}, {"captcha_id", "i"}}}},
       "invalid args `params` for command `login`: missing field `captcha_code`"},
      {"login", {{"params", {{"email", 1}, {"captcha_code", 2}}}},
       "invalid args `params` for command `login`: invalid type: integer `2`, expected a string"},
      {"login", {{"params", {"a", "b", "c"}}},
       "invalid args `params` for command `login`: invalid length 3, expected struct LoginParams with 4 elements"},
      {"register", {{"params", {{"email", "a"}, {"password", "p"}}}},
       "invalid args `params` for command `register`: missing field `verify_code`"},
      {"send_email_verification", {{"params", {{"email", "a"}, {"captcha_code", "c"}}}},
       "invalid args `params` for command `send_email_verification`: missing field `captcha_id`"},
      {"set_jwt_token", {{"token", 5}}, "invalid args `token` for command `set_jwt_token`: invalid type: integer `5`, expected a string"},
      {"set_jwt_token", {{"token", Json::object()}}, "invalid args `token` for command `set_jwt_token`: invalid type: map, expected a string"},
      {"get_user_info", {{"jwtToken", 5}}, "invalid args `jwtToken` for command `get_user_info`: invalid type: integer `5`, expected a string"},
      // `area` is decoded first, so it is the one named when both are wrong.
      {"get_node_information", {{"area", 1}, {"jwtToken", 2}},
       "invalid args `area` for command `get_node_information`: invalid type: integer `1`, expected a string"},
      {"get_all_nodes_information", {{"area", "cn"}, {"jwtToken", false}},
       "invalid args `jwtToken` for command `get_all_nodes_information`: invalid type: boolean `false`, expected a string"},
      {"get_app_config", {{"category", 3.5}},
       "invalid args `category` for command `get_app_config`: invalid type: floating point `3.5`, expected a string"},
      {"check_version", {{"params", {{"platform", "windows"}, {"current_version", "0.0.1"}, {"user_id", 42.0}}}},
       "invalid args `params` for command `check_version`: invalid type: floating point `42.0`, expected i64"},
      {"open_url", Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"vpn_connect", {{"params", {{"domain", "d"}, {"port", 443}, {"group_name", "g"}, {"agent_protocol", "tcp"},
                                   {"user_token", "t"}, {"smart_mode", "smart1"}}}},
       "invalid args `params` for command `vpn_connect`: invalid type: integer `443`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.bridge.call(c.cmd, c.args), rejected(c.want)) << c.cmd << " " << c.args;
  // Zero requests for the lock, and not just no calls, shows that arguments are decoded before a
  // command queues. A malformed call therefore need not wait behind a slow one.
  EXPECT_EQ(f.api->lock_requests(), 0);
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_TRUE(f.connection->seen().empty());
}

TEST(CommandDispatcher, AbsentAndNullOptionalsAreAlikeAndExtraKeysAreIgnored) {
  Fixture f;
  // The fake's error comes back behind the command's own prefix, which makes the two answers below
  // comparable as whole texts.
  f.api->reply = [](const FakeApi::Call&) -> Result<Json> { return fail("UNAUTHORIZED"); };
  EXPECT_EQ(f.bridge.call("get_user_info", Json::object()), rejected("获取用户信息失败: UNAUTHORIZED"));
  // The key is matched exactly as jwtToken; the other spelling counts as an extra key and its
  // value must not turn up as the token.
  EXPECT_EQ(f.bridge.call("get_user_info", {{"jwtToken", nullptr}, {"jwt_token", "ignored"}}),
            rejected("获取用户信息失败: UNAUTHORIZED"));
  auto calls = f.api->calls();
  // Without both calls recorded, the loop below could pass on an empty list.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.method, "corvane.get_user_basic_info");
    EXPECT_EQ(c.token, std::nullopt);  // nothing stored: no header
  }
}

TEST(CommandDispatcher, JsonTextsAreCompactWithKeysInByteOrder) {
  // Byte order puts capitals first, then the underscore, then small letters, and é last, since its
  // UTF-8 form starts above the ASCII range. Nested objects are sorted too, while arrays keep
  // their order.
  Json v = Json::parse(R"({"a":1,"Z":{"y":[1,{"b":2,"B":3}],"_":null},"é":"x","A":true})");
  EXPECT_EQ(json_text(v), R"({"A":true,"Z":{"_":null,"y":[1,{"B":3,"b":2}]},"a":1,"é":"x"})");
  Fixture f;
  // The reply leaves out expire_at and gives commission and score as integers, to show how the
  // record is rebuilt instead of passed through.
  f.api->reply = [](const FakeApi::Call&) -> Result<Json> {
    return Json::parse(R"({"id":"u1","email":"a@b","is_active":true,"my_invite_code":"INV","balance":1.5,
      "commission":0,"token":"tun","total_traffic":100,"used_traffic":130,"speed_limit":0,"score":2})");
  };
  auto got = f.bridge.call("get_user_info");
  // The remaining traffic is 100 - 130 = -30 and is not raised to zero. Commission 0 and score 2
  // come out as 0.0 and 2.0 because those fields are doubles, and the absent expire_at is written
  // as null.
  EXPECT_EQ(got, resolved(R"({"balance":1.5,"commission":0.0,"email":"a@b","expire_at":null,"id":"u1","is_active":true,)"
                          R"("my_invite_code":"INV","remaining_traffic":-30,"score":2.0,"speed_limit":0,"token":"tun",)"
                          R"("total_traffic":100,"used_traffic":130})"));
}

TEST(CommandDispatcher, ApiCommandsRunOneAtATimeInArrivalOrderWhileStatusAnswers) {
  Fixture f;
  // The gate holds API calls inside the fake until they are released, so the first command keeps
  // the lock while the others line up.
  f.api->gated = true;
  // Echoes the token into the error, so each answer below tells which token its request carried.
  f.api->reply = [](const FakeApi::Call& c) -> Result<Json> { return fail(fmt::format("RPC error: {}", c.token.value_or("-"))); };
  int first = f.bridge.send("get_user_info", {{"jwtToken", "A"}});
  auto wait_calls = [&](std::size_t n) {
    // Polls for about two seconds at least before giving up; the caller then fails on the returned
    // count.
    for (int i = 0; i < 2000 && f.api->calls().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return f.api->calls().size();
  };
  ASSERT_EQ(wait_calls(1), 1u);
  // B and C queue behind A in this order; set_jwt_token waits its turn like them.
  int second = f.bridge.send("get_node_information", {{"jwtToken", "B"}});
  // Sending only starts a task. The pause gives it time to reach the queue before the next one is
  // sent; without it the arrival order might vary.
  std::this_thread::sleep_for(20ms);
  int token = f.bridge.send("set_jwt_token", {{"token", "T"}});
  std::this_thread::sleep_for(20ms);
  int third = f.bridge.send("get_all_nodes_information");
  std::this_thread::sleep_for(20ms);
  // Status and the commands that take no lock answer meanwhile.
  EXPECT_EQ(f.bridge.call("vpn_status"), resolved(R"({"connected":false,"connection_id":null})"));
  EXPECT_TRUE(f.bridge.call("get_app_info").ok);
  // A wait of zero only looks: the first call must still be pending, or the answers above would
  // prove nothing.
  EXPECT_FALSE(f.bridge.wait(first, 0ms).has_value());
  // The later commands are held before they reach the API, not inside it.
  EXPECT_EQ(f.api->calls().size(), 1u);
  // Three permits are enough for four waiting commands, because set_jwt_token makes no API call.
  f.api->release(3);
  EXPECT_EQ(f.bridge.wait(first), rejected("获取用户信息失败: RPC error: A"));
  EXPECT_EQ(f.bridge.wait(second), rejected("获取节点信息失败: RPC error: B"));
  EXPECT_EQ(f.bridge.wait(token), resolved("JWT token set"));
  // This call was sent without a token, so the T can only be the stored one. That shows
  // set_jwt_token had finished before it ran.
  EXPECT_EQ(f.bridge.wait(third), rejected("获取所有节点信息失败: RPC error: T"));
  auto calls = f.api->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "corvane.get_user_basic_info");
  EXPECT_EQ(calls[1].method, "corvane.get_node_info");
  EXPECT_EQ(calls[2].method, "corvane.get_nodes_info");
  // The recorded order alone would not rule out overlap; a peak of one does.
  EXPECT_EQ(f.api->max_in_flight(), 1);
}

TEST(CommandDispatcher, ResponderSettlesOnceAndADroppedCallIsRejected) {
  // Declared outside the inner scopes because a responder may call back from its destructor, which
  // writes to this list.
  std::vector<Settled> seen;
  {
    Responder r([&](bool ok, Json v) { seen.push_back({ok, v.get<std::string>()}); });
    EXPECT_TRUE(r.resolve("first"));
    EXPECT_FALSE(r.reject("second"));
    EXPECT_FALSE(r.resolve("third"));
  }
  // Read after the scope has closed, so it also shows that destroying a settled responder adds no
  // second answer.
  EXPECT_EQ(seen, std::vector<Settled>{resolved("first")});
  seen.clear();
  { Responder r([&](bool ok, Json v) { seen.push_back({ok, v.get<std::string>()}); }); }
  // Nobody settled this one: the single entry came from the destructor.
  EXPECT_EQ(seen, std::vector<Settled>{rejected(kAbandoned)});
}

TEST(CommandDispatcher, NoExceptionEscapesATask) {
  Fixture f;
  f.api->reply = [](const FakeApi::Call&) -> Result<Json> { throw std::runtime_error("secret detail"); };
  // The fixed text is compared whole, so nothing of the exception's own message can slip into the
  // answer.
  EXPECT_EQ(f.bridge.call("get_verification_code"), rejected("internal error"));
  // The lock went with the task: the next API command runs.
  f.api->reply = [](const FakeApi::Call&) -> Result<Json> { return fail("No result in response"); };
  // If the failed task had kept the lock, this call would not get its answer.
  EXPECT_EQ(f.bridge.call("get_verification_code"), rejected("获取验证码失败: No result in response"));
}

TEST(CommandDispatcher, MalformedBridgeMessagesAreAnsweredNotDropped) {
  Fixture f;
  f.bridge.send_raw("not json");
  f.bridge.send_raw(R"({"id":7,"args":{}})");
  f.bridge.send_raw(R"({"id":8,"cmd":5})");
  // Read straight away without waiting, since the bridge answers such messages before receive
  // returns. Text that is not JSON has no id to echo and gets null; the other two keep theirs, 7
  // and 8, although the command name is missing or not a string.
  auto answers = f.bridge.answers();
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"error":"invalid command message","id":null,"ok":false})",
                                               R"({"error":"invalid command message","id":7,"ok":false})",
                                               R"({"error":"invalid command message","id":8,"ok":false})"}));
}

TEST(ConnectionCommands, SmartModeIsCheckedBeforeConnectionControlIsTouched) {
  Fixture f;
  // Every field but the mode is valid, so a rejection can only be about the mode.
  auto params = [](std::string mode) {
    return Json{{"params", {{"domain", "node.example"}, {"port", "443"}, {"group_name", "HK"}, {"agent_protocol", "WS"},
                            {"user_token", "tok"}, {"smart_mode", mode}}}};
  };
  // The mode must match exactly: other case, a space at either end, an unknown number and an empty
  // text are all refused.
  for (std::string mode : {"SMART1", "smart3", "smart1 ", "", "Smart2", " smart2"})
    EXPECT_EQ(f.bridge.call("vpn_connect", params(mode)), rejected(kInvalidSmartMode)) << mode;
  // The six refused calls left no trace in connection control.
  EXPECT_TRUE(f.connection->seen().empty());
  EXPECT_EQ(f.bridge.call("vpn_connect", params("smart2")), resolved("11111111-2222-4333-8444-555555555555"));
  // Guards the two reads of the optional below.
  ASSERT_TRUE(f.connection->connected_with.has_value());
  EXPECT_EQ(f.connection->connected_with->agent_protocol, "WS");  // handed on unchanged
  EXPECT_EQ(f.connection->connected_with->smart_mode, "smart2");
  // The array form of the record is accepted too.
  EXPECT_TRUE(f.bridge.call("vpn_connect", {{"params", {"d", "1", "g", "tcp", "t", "smart1"}}}).ok);
  for (std::string cmd : {"vpn_disconnect", "vpn_status", "check_proxy_status", "cleanup_on_exit"})
    EXPECT_TRUE(f.bridge.call(cmd).ok) << cmd;
  // Two connects are recorded, one from the object form and one from the array form, whose values
  // stand for domain, port, group, protocol, token and mode in that order.
  EXPECT_EQ(f.connection->seen(), (std::vector<std::string>{"vpn_connect", "vpn_connect", "vpn_disconnect", "vpn_status",
                                                            "check_proxy_status", "cleanup_on_exit"}));
  EXPECT_EQ(f.api->lock_requests(), 0);  // connection commands never take the API lock
}

TEST(ConnectionCommands, WithoutConnectionControlTheyFailPlainly) {
  Runtime runtime;
  // Neither the API nor connection control is set, so the command has to notice this and reject
  // with its fixed text.
  auto services = std::make_shared<CommandServices>();
  BridgeHarness bridge(runtime.executor(), services);
  EXPECT_EQ(bridge.call("vpn_status"), rejected(kConnectionUnavailable));
}

}  // namespace
}  // namespace tirnel::commands
