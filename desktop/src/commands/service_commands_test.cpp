// The service commands against the local JSON-RPC test service over HTTPS, through the bridge.
#include "commands/service_commands.hpp"

#include <climits>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "commands/command_test_util.hpp"
#include "commands/jsonrpc_api_client.hpp"
#include "common/console_test_util.hpp"
#include "service/https_service.hpp"
#include "test_util.hpp"

namespace tirnel::commands {
namespace {

using namespace testing;
using jsonrpc_client::JsonRpcClient;
using jsonrpc_client::JsonRpcClientOptions;

// Records what it is asked to open; fails when told to.
class FakeOpener final : public platform::UrlOpener {
 public:
  // The address is recorded before the flag is looked at, so a refused open still shows up in
  // opened(). Nothing is awaited while the lock is held, so the coroutine cannot suspend with the
  // mutex taken.
  net::awaitable<Result<>> open(std::string url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(url));
    if (failing) co_return fail("no application is set up for this kind of address");
    co_return Result<>{};
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Atomic because the test body sets it without taking mutex_.
  std::atomic<bool> failing{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Shared by the control client and the client under test. The CA file lets both accept the test
// service's certificate, and the env hook answers each lookup with nothing, so variables set on
// the build machine do not reach the client through it.
JsonRpcClientOptions options_for(const tirnel::testing::HttpsService& service) {
  JsonRpcClientOptions o;
  o.ca_file = service.ca_file();
  o.env = [](const char*) { return std::optional<std::string>(); };
  return o;
}

class ServiceCommands : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so the clients already hold the base URL here. A
  // fatal failure at this point skips the test body, which keeps a service that did not start from
  // producing misleading failures later.
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.problem(); }

  // A control call of the test service, outside the commands and their lock.
  Json control(std::string method, Json params) {
    // Each control call drives its own io_context on the calling thread, so it blocks the test
    // until the answer is in and needs nothing from runtime_. The coroutine's captures by
    // reference hold because the locals stay alive while run_for works.
    net::io_context io;
    // Starts as a failure so that a call still unfinished after 20 s is reported by the check
    // below and yields a null Json. The check is an EXPECT because gtest's fatal assertions need a
    // function that returns void.
    Result<Json> out = fail("not run");
    net::co_spawn(io, [&]() -> net::awaitable<void> { out = co_await control_.call(method, params, false); },
                  net::detached);
    io.run_for(20s);
    EXPECT_TRUE(out) << method;
    return out ? *out : Json();
  }
  // Hands over a list of replies for one method. An entry answers one HTTP request, not one
  // command, which matters when the transport repeats a request by itself.
  void script(const std::string& method, std::vector<Json> replies) {
    control("test.script", Json{{"method", method}, {"replies", Json(std::move(replies))}});
  }
  // Shorthand for a single successful reply; errors, raw bodies, closed connections and gates go
  // through script() as they are not under "result".
  void script_result(const std::string& method, Json result) { script(method, {Json{{"result", std::move(result)}}}); }
  // A failed control call comes back as null and turns into an empty list here. A test that
  // expects no requests therefore depends on the EXPECT inside control() to tell "nothing sent"
  // from "could not ask". Control calls themselves do not appear in the record, as the exact
  // counts in the tests show.
  std::vector<Json> requests() {
    auto r = control("test.requests", Json::object());
    return r.is_array() ? r.get<std::vector<Json>>() : std::vector<Json>{};
  }
  // Empties the request record, so a count taken afterwards covers only what follows. Where a test
  // uses both, this comes before script().
  void reset() { control("test.reset", Json::object()); }
  // The Authorization header of the last request, or "-" without one.
  std::string last_authorization() {
    // The marker differs from "-" on purpose: a command that sent nothing must not pass as one
    // that sent a request without the header.
    auto r = requests();
    if (r.empty()) return "<no request>";
    const Json& a = r.back()["authorization"];
    return a.is_string() ? a.get<std::string>() : "-";
  }
  // The params member exactly as the client wrote it.
  static std::string params_text(const Json& request) {
    // Cuts the text out of the raw body instead of parsing it, so key order and the difference
    // between an absent and a null member stay visible. The 9 is the length of "params": with its
    // quotes and colon. In {"method":"m","params":{"a":1},"id":7} from is 14 and to is 30, giving
    // 7 characters from position 23: {"a":1}. Searching for the id from the end keeps an "id"
    // inside params from cutting it short.
    std::string body = request["body"].get<std::string>();
    auto from = body.find("\"params\":");
    auto to = body.rfind(",\"id\":");
    // The body is put into the result so that the failed comparison prints what was really sent.
    if (from == std::string::npos || to == std::string::npos) return "<no params in " + body + ">";
    return body.substr(from + 9, to - from - 9);
  }

  // Declared first because the members below read its URL and CA file in their initializers, and
  // so destroyed last, after the clients that talk to it.
  tirnel::testing::HttpsService service_;
  // Separate from client_ and without its lock, so a test can read the record or open a gate while
  // a command is holding client_.
  JsonRpcClient control_{service_.base_url(), options_for(service_)};
  // The one client behind the commands of bridge_. Access goes through its lock, and a token
  // stored by one command is still there for the next.
  AsyncLocked<JsonRpcClient> client_{service_.base_url(), options_for(service_)};
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  // Built by a lambda run on the spot, which reads opener_, so opener_ has to stand above it. The
  // api object gets a function that returns client_ by reference, so client_ must outlive the
  // services and the bridge; the declaration order ensures that.
  std::shared_ptr<CommandServices> services_ = [this] {
    auto s = std::make_shared<CommandServices>();
    s->api = std::make_shared<JsonRpcApiClient>([this]() -> AsyncLocked<JsonRpcClient>& { return client_; });
    s->url_opener = opener_;
    // Fixed facts in place of the build's own, so the expected get_app_info text does not change
    // with a release.
    s->app_info = {"Tirnel加速器", "0.0.1", "help@example.com", "https://help.example.com/"};
    return s;
  }();
  // Stands before bridge_, which takes its executor, and is therefore destroyed after it.
  Runtime runtime_;
  BridgeHarness bridge_{runtime_.executor(), services_};
};

// Carries one member more than the request needs: "remember" is accepted and dropped, as the
// params expected in RequestShapes show.
Json login_args() {
  return {{"params", {{"email", "a@b.c"}, {"password", "pw"}, {"captcha_id", "cid"}, {"captcha_code", "abcd"},
                      {"remember", true}}}};
}

// Runs each command under each stored token and compares the exact params text. The table pins
// these rules: params may be an object or an array read by position, so ["e","p","1",""] fills
// email, password, verify_code and invite_code; a null or absent optional is left out, while an
// empty string or a 0 is sent; unknown members are dropped; keys go out in alphabetical order.
TEST_F(ServiceCommands, RequestShapes) {
  struct Case {
    std::string cmd;
    Json args;
    std::string method, params;
    // True for the commands whose request must carry the stored token; the others must send no
    // Authorization header even when one is stored.
    bool bearer;
  } cases[] = {
      {"login", login_args(), "corvane.login", R"({"captcha_code":"abcd","captcha_id":"cid","email":"a@b.c","password":"pw"})", false},
      {"register", {{"params", {{"email", "e"}, {"password", "p"}, {"verify_code", "123456"}}}}, "corvane.register",
       R"({"email":"e","password":"p","verify_code":"123456"})", false},
      {"register", {{"params", {{"email", "e"}, {"password", "p"}, {"verify_code", "1"}, {"invite_code", nullptr}}}},
       "corvane.register", R"({"email":"e","password":"p","verify_code":"1"})", false},
      {"register", {{"params", {"e", "p", "1", ""}}}, "corvane.register",
       R"({"email":"e","invite_code":"","password":"p","verify_code":"1"})", false},
      {"get_verification_code", {{"anything", 1}}, "corvane.verification_code", "{}", false},
      {"send_email_verification", {{"params", {{"email", "e"}, {"captcha_id", "i"}, {"captcha_code", "c"}}}},
       "corvane.verification_email", R"({"captcha_code":"c","captcha_id":"i","email":"e"})", false},
      {"get_user_info", Json::object(), "corvane.get_user_basic_info", "{}", true},
      {"get_user_info", {{"jwtToken", nullptr}}, "corvane.get_user_basic_info", "{}", true},
      {"get_node_information", {{"area", "hk"}}, "corvane.get_node_info", R"({"area":"hk"})", true},
      {"get_node_information", {{"area", ""}}, "corvane.get_node_info", R"({"area":""})", true},
      {"get_all_nodes_information", {{"area", nullptr}}, "corvane.get_nodes_info", "{}", true},
      {"get_app_config", Json::object(), "corvane.get_app_config", "{}", false},
      {"get_app_config", {{"category", "webview"}}, "corvane.get_app_config", R"({"category":"webview"})", false},
      {"get_app_config", {{"category", ""}}, "corvane.get_app_config", R"({"category":""})", false},
      {"check_version", {{"params", {{"platform", "windows"}, {"current_version", "0.0.1"}, {"channel", "beta"}}}},
       "corvane.check_version", R"({"current_version":"0.0.1","platform":"windows"})", false},
      {"check_version", {{"params", {{"platform", "windows"}, {"current_version", "0.0.1"}, {"user_id", 0}}}},
       "corvane.check_version", R"({"current_version":"0.0.1","platform":"windows","user_id":0})", false},
      {"check_version", {{"params", {"macos", "0.0.1", -5}}}, "corvane.check_version",
       R"({"current_version":"0.0.1","platform":"macos","user_id":-5})", false},
      {"check_version", {{"params", {"ios", "1", nullptr}}}, "corvane.check_version",
       R"({"current_version":"1","platform":"ios"})", false},
  };
  // Null means no token and no header. The empty string is a token of its own and gives a header
  // that ends after the space.
  struct Stored {
    Json value;
    std::string header;  // what a bearer request carries
  } tokens[] = {{nullptr, "-"}, {"abc", "Bearer abc"}, {"", "Bearer "}};
  for (const auto& t : tokens) {
    for (const auto& c : cases) {
      // Set again for each case, so no case depends on what an earlier command or its reply did to
      // the stored token.
      ASSERT_EQ(bridge_.call("set_jwt_token", {{"token", t.value}}), resolved("JWT token set"));
      reset();
      bridge_.call(c.cmd, c.args);  // the echo reply is no record: the outcome is not the point here
      auto seen = requests();
      // Fatal, because the next lines index the first element. One request also means the command
      // did not repeat the call.
      ASSERT_EQ(seen.size(), 1u) << c.cmd;
      EXPECT_EQ(seen[0]["method"], c.method);
      EXPECT_EQ(params_text(seen[0]), c.params) << c.cmd << " " << c.args;
      EXPECT_EQ(last_authorization(), c.bearer ? t.header : "-") << c.cmd << " with token " << t.value;
    }
  }
  // A jwtToken argument is stored first and carried by this request and the next.
  bridge_.call("get_user_info", {{"jwtToken", "xyz"}});
  // Here the token came in with the command itself; the call after it passes no jwtToken and must
  // still send the same one.
  EXPECT_EQ(last_authorization(), "Bearer xyz");
  bridge_.call("get_all_nodes_information");
  EXPECT_EQ(last_authorization(), "Bearer xyz");
}

// Arguments are checked as a whole before anything is stored or sent.
TEST_F(ServiceCommands, ArgumentErrorsSendNothingAndKeepTheToken) {
  bridge_.call("set_jwt_token", {{"token", "kept"}});
  // captcha_code is missing; a required member is not filled in with a default.
  EXPECT_FALSE(bridge_.call("login", {{"params", {{"email", "e"}, {"password", "p"}, {"captcha_id", "i"}}}}).ok);
  EXPECT_FALSE(bridge_.call("get_user_info", {{"jwtToken", 5}}).ok);
  // The jwtToken is valid but the area is not a string. Were the token stored before the area is
  // checked, the last line of this test would see "other".
  EXPECT_FALSE(bridge_.call("get_node_information", {{"area", 1}, {"jwtToken", "other"}}).ok);
  EXPECT_FALSE(bridge_.call("set_jwt_token", {{"token", Json::array()}}).ok);
  EXPECT_TRUE(requests().empty());
  // The only way to see which token is stored is to send a request that carries it.
  bridge_.call("get_user_info");
  EXPECT_EQ(last_authorization(), "Bearer kept");
}

// Compares the whole reply text, so a member added, dropped or formatted differently fails here.
// Nodes may arrive as objects or as arrays read by position, and missing tags become []. Members
// the reply type does not know, such as a config's id, are dropped, and two configs with the same
// key are both kept in order.
TEST_F(ServiceCommands, GoldenResults) {
  // The integer balance comes out as 12.0 because the field is a floating-point number, and
  // my_invite_code, absent here, comes out as null.
  const Json user = {{"id", "u1"}, {"email", "a@b.c"}, {"balance", 12}, {"is_active", true}};
  struct Case {
    std::string cmd;
    Json args;
    std::string method;
    Json result;
    // Some values are computed or filled in: remaining_traffic is 100 - 30 = 70 in the user info
    // case. Others pass through unjudged: check_version returns needs_update false next to
    // force_update true, and the current_version 0.0.9 of the answer instead of the 0.0.1 that was
    // asked with.
    std::string want;
  } cases[] = {
      {"login", login_args(), "corvane.login", {{"success", true}, {"token", "jwt1"}, {"user", user}, {"expires_in", 3600}},
       R"({"expires_in":3600,"success":true,"token":"jwt1","user":{"balance":12.0,"email":"a@b.c","id":"u1","is_active":true,"my_invite_code":null}})"},
      {"login", login_args(), "corvane.login", {{"success", false}, {"expires_in", 0}},
       R"({"expires_in":0,"success":false,"token":null,"user":null})"},
      {"register", {{"params", {"e", "p", "1", nullptr}}}, "corvane.register",
       {{"success", false}, {"message", "验证码错误"}, {"token", ""}, {"user", nullptr}, {"expires_in", 0}},
       R"({"expires_in":0,"message":"验证码错误","success":false,"token":"","user":null})"},
      {"get_verification_code", Json::object(), "corvane.verification_code",
       {{"captcha_id", "c1"}, {"captcha_image", "data:image/png;base64,iVBOR"}, {"expires_in", 300}},
       R"({"captcha_id":"c1","captcha_image":"data:image/png;base64,iVBOR","expires_in":300})"},
      {"send_email_verification", {{"params", {"e", "i", "c"}}}, "corvane.verification_email",
       {{"success", false}, {"message", "图形验证码错误"}, {"expires_in", 0}},
       R"({"expires_in":0,"message":"图形验证码错误","success":false})"},
      {"get_user_info", Json::object(), "corvane.get_user_basic_info",
       Json::parse(R"({"id":"7","email":"e","is_active":false,"my_invite_code":"X","balance":0.5,"commission":1,
         "token":"tunnel","total_traffic":100,"used_traffic":30,"speed_limit":-1,"score":4.25,"expire_at":"2027-01-01"})"),
       R"({"balance":0.5,"commission":1.0,"email":"e","expire_at":"2027-01-01","id":"7","is_active":false,"my_invite_code":"X",)"
       R"("remaining_traffic":70,"score":4.25,"speed_limit":-1,"token":"tunnel","total_traffic":100,"used_traffic":30})"},
      {"get_node_information", Json::object(), "corvane.get_node_info",
       Json::parse(R"({"group_id":"g","group_name":"香港","domain":"n.example","port":443,"agent_protocol":"ws","area":"hk","score":9})"),
       R"({"agent_protocol":"ws","area":"hk","domain":"n.example","group_id":"g","group_name":"香港","port":443,"score":9.0,"tags":[]})"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info",
       Json::parse(R"({"total":3,"nodes":[["1","a","a.example",1,"tcp","us",1.5,["fast","new"]],
         {"group_id":"2","group_name":"b","domain":"b.example","port":2,"agent_protocol":"quic","area":"jp","score":0,"tags":[]},
         ["3","c","c.example",3,"kcp","sg",2]]})"),
       R"([{"agent_protocol":"tcp","area":"us","domain":"a.example","group_id":"1","group_name":"a","port":1,"score":1.5,"tags":["fast","new"]},)"
       R"({"agent_protocol":"quic","area":"jp","domain":"b.example","group_id":"2","group_name":"b","port":2,"score":0.0,"tags":[]},)"
       R"({"agent_protocol":"kcp","area":"sg","domain":"c.example","group_id":"3","group_name":"c","port":3,"score":2.0,"tags":[]}])"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info", {{"nodes", Json::array()}}, "[]"},
      {"get_app_config", {{"category", "webview"}}, "corvane.get_app_config",
       Json::parse(R"({"configs":[{"id":9,"config_key":"app.webview.url","config_value":"https://u.example/","value_type":"string",
         "category":"webview","description":"d"},{"config_key":"app.webview.url","config_value":"2","value_type":"s","category":"c",
         "description":""}]})"),
       R"({"configs":[{"category":"webview","config_key":"app.webview.url","config_value":"https://u.example/","description":"d","value_type":"string"},)"
       R"({"category":"c","config_key":"app.webview.url","config_value":"2","description":"","value_type":"s"}]})"},
      {"get_app_config", Json::object(), "corvane.get_app_config", {{"configs", Json::array()}}, R"({"configs":[]})"},
      {"check_version", {{"params", {"windows", "0.0.1", nullptr}}}, "corvane.check_version",
       Json::parse(R"({"platform":"Windows","latest_version":"0.2.0","min_version":"0.0.1","update_message":"新版本",
         "download_url":"https://d.example/x.exe","release_notes":"- fixes","needs_update":false,"force_update":true,
         "current_version":"0.0.9","enable_purchase":true})"),
       R"({"current_version":"0.0.9","download_url":"https://d.example/x.exe","enable_purchase":true,"force_update":true,)"
       R"("latest_version":"0.2.0","min_version":"0.0.1","needs_update":false,"platform":"Windows","release_notes":"- fixes",)"
       R"("update_message":"新版本"})"},
  };
  for (const auto& c : cases) {
    script_result(c.method, c.result);
    EXPECT_EQ(bridge_.call(c.cmd, c.args), resolved(c.want)) << c.cmd;
  }
  // Needs no scripted reply, since the answer is taken from the app_info set in the fixture.
  EXPECT_EQ(bridge_.call("get_app_info"),
            resolved(R"({"app_name":"Tirnel加速器","app_version":"0.0.1","customer_service_email":"help@example.com",)"
                     R"("customer_service_url":"https://help.example.com/"})"));
}

// Each text is the command's own prefix followed by the kind of failure. Both code 401 with
// another message and code -32000 with the message "Unauthorized" become UNAUTHORIZED, while codes
// such as 403 and 1 keep the service's message after "RPC error: ". An absent nodes member and a
// null one are different errors, and one bad node fails the whole list.
TEST_F(ServiceCommands, ErrorMapping) {
  struct Case {
    std::string cmd;
    Json args;
    std::string method;
    Json reply;
    std::string want;  // whole, or a prefix when it ends in "…"
  } cases[] = {
      {"login", login_args(), "corvane.login", {{"body", "<html>oops</html>"}}, "登录失败: Failed to parse response: …"},
      {"login", login_args(), "corvane.login", {{"close", true}}, "登录失败: Network error: …"},
      {"login", login_args(), "corvane.login", {{"error", {{"code", -32000}, {"message", "Unauthorized"}}}}, "登录失败: UNAUTHORIZED"},
      {"get_user_info", Json::object(), "corvane.get_user_basic_info", {{"error", {{"code", 401}, {"message", "expired"}}}},
       "获取用户信息失败: UNAUTHORIZED"},
      {"get_node_information", Json::object(), "corvane.get_node_info",
       {{"error", {{"code", 403}, {"message", "user_inactive 账户未激活: 请先激活"}}}},
       "获取节点信息失败: RPC error: user_inactive 账户未激活: 请先激活"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info",
       {{"error", {{"code", 1}, {"message", "agent_group_not_found"}}}}, "获取所有节点信息失败: RPC error: agent_group_not_found"},
      {"check_version", {{"params", {"windows", "0.0.1", nullptr}}}, "corvane.check_version", {{"result", nullptr}},
       "检查版本更新失败: No result in response"},
      {"login", login_args(), "corvane.login", {{"result", {{"success", true}}}},
       "登录失败: Failed to parse login response: missing field `expires_in`"},
      {"register", {{"params", {"e", "p", "1", nullptr}}}, "corvane.register", {{"result", {{"success", true}, {"expires_in", 1}}}},
       "注册失败: Failed to parse register response: missing field `message`"},
      {"get_verification_code", Json::object(), "corvane.verification_code",
       {{"result", {{"captcha_id", "c"}, {"expires_in", 1}}}},
       "获取验证码失败: Failed to parse verification code response: missing field `captcha_image`"},
      {"send_email_verification", {{"params", {"e", "i", "c"}}}, "corvane.verification_email",
       {{"result", {{"success", true}, {"expires_in", 1}}}},
       "发送邮箱验证码失败: Failed to parse email verification response: missing field `message`"},
      {"get_user_info", Json::object(), "corvane.get_user_basic_info", {{"result", "text"}},
       "获取用户信息失败: Failed to parse user info response: invalid type: string \"text\", expected struct UserBasicInfoResponse"},
      {"get_node_information", Json::object(), "corvane.get_node_info",
       {{"result", Json::parse(R"({"group_id":"g","group_name":"n","domain":"d","port":1,"agent_protocol":"a","area":"x","score":1,"tags":null})")}},
       "获取节点信息失败: Failed to parse node info response: invalid type: null, expected a sequence"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info", {{"result", Json::object()}},
       "获取所有节点信息失败: Missing 'nodes' field in response"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info", {{"result", Json::array()}},
       "获取所有节点信息失败: Missing 'nodes' field in response"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info", {{"result", {{"nodes", nullptr}}}},
       "获取所有节点信息失败: Failed to parse nodes info response: invalid type: null, expected a sequence"},
      {"get_all_nodes_information", Json::object(), "corvane.get_nodes_info",
       {{"result", Json::parse(R"({"nodes":[["1","a","d",1,"t","u",1],["2","b","d","port","t","u",1]]})")}},
       "获取所有节点信息失败: Failed to parse nodes info response: invalid type: string \"port\", expected i32"},
      {"get_app_config", Json::object(), "corvane.get_app_config",
       {{"result", Json::parse(R"({"configs":[{"config_key":"k","config_value":"v","value_type":"t","category":"c"}]})")}},
       "获取应用配置失败: Failed to parse app config response: missing field `description`"},
      {"check_version", {{"params", {"windows", "0.0.1", nullptr}}}, "corvane.check_version",
       {{"result", Json::parse(R"({"platform":"w","latest_version":"1","min_version":"1","update_message":"","download_url":"",
         "release_notes":"","needs_update":true,"force_update":false,"current_version":"1"})")}},
       "检查版本更新失败: Failed to parse check version response: missing field `enable_purchase`"},
  };
  for (const auto& c : cases) {
    reset();
    // libcurl sends a request again, once, when a reused connection closes before any answer.
    if (c.reply.contains("close")) {
      // With a single entry the repeated request would get the service's default reply, and the
      // case would no longer end in a network error.
      script(c.method, {c.reply, c.reply});
    } else {
      script(c.method, {c.reply});
    }
    auto got = bridge_.call(c.cmd, c.args);
    EXPECT_FALSE(got.ok) << c.cmd;
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is taken from a string instead of
      // being written as 1.
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      // Something must follow the prefix: the detail comes from a library and is not pinned, but
      // it may not be empty.
      EXPECT_TRUE(got.text.starts_with(prefix) && got.text.size() > prefix.size()) << got.text;
    } else {
      EXPECT_EQ(got.text, c.want) << c.cmd;
    }
  }
}

// Only the start of the text is compared, as the rest is the transport's wording.
TEST_F(ServiceCommands, ARefusedConnectionIsANetworkError) {
  auto port = tirnel::testing::freePort();
  AsyncLocked<JsonRpcClient> nobody(fmt::format("https://127.0.0.1:{}", port), options_for(service_));
  // A copy of the fixture's services in which only the api is replaced, so services_ and bridge_
  // keep working against the test service.
  auto services = std::make_shared<CommandServices>(*services_);
  // Refers to the local client, which is declared before the bridge and so outlives it.
  services->api = std::make_shared<JsonRpcApiClient>([&]() -> AsyncLocked<JsonRpcClient>& { return nobody; });
  BridgeHarness bridge(runtime_.executor(), services);
  auto got = bridge.call("get_app_config");
  EXPECT_FALSE(got.ok);
  EXPECT_TRUE(got.text.starts_with("获取应用配置失败: Network error: ")) << got.text;
}

// One continuous story: each step relies on the token left by the one before, so the steps cannot
// be reordered or split without setting the token again.
TEST_F(ServiceCommands, TokenLifecycle) {
  // A refused sign-in that still carries a token stores it.
  script_result("corvane.login", {{"success", false}, {"token", "t1"}, {"expires_in", 0}});
  // The token is stored because it is present in the answer; the success flag plays no part in
  // that.
  EXPECT_EQ(bridge_.call("login", login_args()), resolved(R"({"expires_in":0,"success":false,"token":"t1","user":null})"));
  bridge_.call("get_user_info");
  EXPECT_EQ(last_authorization(), "Bearer t1");
  // No token in the answer, or a failed call, leaves the stored one.
  script_result("corvane.login", {{"success", true}, {"token", nullptr}, {"expires_in", 0}});
  bridge_.call("login", login_args());
  script("corvane.login", {Json{{"error", {{"code", 401}, {"message", "x"}}}}});
  // This call and the one before it try two ways of losing t1, a null token and an error. The
  // single header check below covers both.
  EXPECT_EQ(bridge_.call("login", login_args()), rejected("登录失败: UNAUTHORIZED"));
  bridge_.call("get_node_information");
  EXPECT_EQ(last_authorization(), "Bearer t1");
  // A jwtToken whose request fails on the network stays stored.
  script("corvane.get_user_basic_info", {Json{{"close", true}}, Json{{"close", true}}});
  // The token is stored before the request goes out and is not rolled back when the request fails,
  // so t2 replaces t1 here.
  EXPECT_FALSE(bridge_.call("get_user_info", {{"jwtToken", "t2"}}).ok);
  bridge_.call("get_all_nodes_information");
  EXPECT_EQ(last_authorization(), "Bearer t2");
  // Only the three reads of user and nodes carry it.
  reset();
  bridge_.call("login", login_args());
  bridge_.call("register", {{"params", {"e", "p", "1", nullptr}}});
  bridge_.call("get_verification_code");
  bridge_.call("send_email_verification", {{"params", {"e", "i", "c"}}});
  bridge_.call("get_app_config", {{"category", "webview"}});
  bridge_.call("check_version", {{"params", {"windows", "0.0.1", nullptr}}});
  bridge_.call("get_user_info");
  bridge_.call("get_node_information");
  bridge_.call("get_all_nodes_information");
  std::vector<std::string> headers;
  for (const auto& r : requests()) headers.push_back(r["authorization"].is_string() ? r["authorization"].get<std::string>() : "-");
  // The calls run one after another, so the headers line up with the call order: six requests
  // without a token, then the three that carry it.
  EXPECT_EQ(headers, (std::vector<std::string>{"-", "-", "-", "-", "-", "-", "Bearer t2", "Bearer t2", "Bearer t2"}));
  // Null clears it; the empty text is a token.
  bridge_.call("set_jwt_token", Json::object());
  // An args object without a token member counts as null, so the call above cleared t2.
  bridge_.call("get_user_info");
  EXPECT_EQ(last_authorization(), "-");
  bridge_.call("set_jwt_token", {{"token", ""}});
  bridge_.call("get_user_info");
  EXPECT_EQ(last_authorization(), "Bearer ");
}

// The api commands share one client and its lock, so a second one waits until the first has its
// answer. Commands that do not use the api must finish in the meantime.
TEST_F(ServiceCommands, ASlowServiceHoldsApiCommandsButNotTheOthers) {
  // The reply is held until the gate "g" is opened and only then delivered as an error.
  script("corvane.get_user_basic_info", {Json{{"gate", "g"}, {"error", {{"code", 1}, {"message", "late"}}}}});
  // send() returns an id at once and wait() collects the outcome later, which lets two commands be
  // under way together.
  int slow = bridge_.send("get_user_info");
  // Waits up to about 4 s for the slow request to arrive. Without this, check_version could take
  // the lock first and the order below would not hold.
  for (int i = 0; i < 2000 && requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  int waiting = bridge_.send("check_version", {{"params", {"windows", "0.0.1", nullptr}}});
  EXPECT_EQ(bridge_.call("open_url", {{"url", "https://example.com/"}}), resolved("URL opened"));
  EXPECT_TRUE(bridge_.call("get_app_info").ok);
  // Gives check_version time to send its request in case it does not wait; checking at once could
  // pass merely because it had not started yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests().size(), 1u);  // check_version waits for the lock
  // A wait of zero only looks: no outcome may exist yet.
  EXPECT_FALSE(bridge_.wait(waiting, 0ms).has_value());
  control("test.open", {{"gate", "g"}});
  EXPECT_EQ(bridge_.wait(slow), rejected("获取用户信息失败: RPC error: late"));
  // Only completion matters, as the reply to check_version was not scripted.
  EXPECT_TRUE(bridge_.wait(waiting).has_value());
  EXPECT_EQ(requests().size(), 2u);
}

// The decision rests on the scheme alone, compared without regard to case: text after "http:" that
// is no full address still passes, while a leading space, a missing scheme or one that starts with
// a digit is refused.
TEST_F(ServiceCommands, OpenUrl) {
  console::CapturedLines lines;
  // Has a query with a token in it, so the end of the test can check that no part of it turns up
  // in an error or on the console.
  const std::string secret = "https://u.example/user?token=eyJ.secret.sig&lang=zh#top";
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {secret, true},
      {"HTTP://EXAMPLE.COM/", true},
      {"mailto:help@example.com?subject=%E5%B8%AE", true},
      {"tel:+86-10-1234", true},
      {"http:relative", true},
      {"file:///etc/passwd", false},
      {"/usr/share/applications/evil.desktop", false},
      {"evil.desktop", false},
      {"javascript:alert(1)", false},
      {"x-scheme-handler://run", false},
      {"smb://host/share", false},
      {" https://example.com/", false},  // nothing is trimmed
      {"", false},
      {":", false},
      {"1http://example.com", false},
  };
  std::vector<std::string> want_opened;
  for (const auto& c : cases) {
    auto got = bridge_.call("open_url", {{"url", c.url}});
    EXPECT_EQ(got, c.opens ? resolved("URL opened") : rejected(kUrlUnsupported)) << c.url;
    // Refused addresses are left out, so the comparison after the loop also proves that they did
    // not reach the opener.
    if (c.opens) want_opened.push_back(c.url);
  }
  EXPECT_EQ(opener_->opened(), want_opened);  // byte for byte, twice when asked twice
  // From here on the address passes the check and the opener itself fails; its reason is appended
  // to the command's prefix.
  opener_->failing = true;
  auto got = bridge_.call("open_url", {{"url", secret}});
  EXPECT_EQ(got, rejected("Failed to open URL: no application is set up for this kind of address"));
  EXPECT_EQ(got.text.find("token"), std::string::npos);
  // Covers the whole test, since the capture began before the first call: opened, refused and
  // failed addresses all leave the console empty.
  EXPECT_TRUE(lines.out().empty());
  EXPECT_TRUE(lines.err().empty());
}

TEST(ServiceCommandHelpers, TheDesktopOpenersFailureNamesNoAddress) {
  // No handler exists for this scheme, so GIO refuses it; its own message would quote the address.
  auto opener = platform::make_default_url_opener();
  net::io_context io;
  // A default Result<> counts as success, so if the opener does not answer within 20 s the
  // ASSERT_FALSE below fails instead of passing by accident.
  Result<> r;
  net::co_spawn(io, [&]() -> net::awaitable<void> { r = co_await opener->open("tirnel-no-such-scheme://h/?token=SECRET"); },
                net::detached);
  io.run_for(20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("tirnel-no-such-scheme"), std::string::npos) << r.error().message();
}

// Overuse is not clamped to zero: 100 - 130 gives -30. At the limits the result is taken modulo
// 2^64: INT64_MIN - 1 wraps to INT64_MAX, and INT64_MIN - INT64_MAX is -2^64 + 1, which wraps to
// 1.
TEST(ServiceCommandHelpers, RemainingTrafficWrapsInsteadOfOverflowing) {
  EXPECT_EQ(remaining_traffic(100, 30), 70);
  EXPECT_EQ(remaining_traffic(100, 130), -30);
  EXPECT_EQ(remaining_traffic(0, 0), 0);
  EXPECT_EQ(remaining_traffic(INT64_MIN, 1), INT64_MAX);
  EXPECT_EQ(remaining_traffic(INT64_MAX, -1), INT64_MIN);
  EXPECT_EQ(remaining_traffic(INT64_MIN, INT64_MAX), 1);
}

// The version is kept in two places, the UI's file and the build's facts; this fails when only one
// of them is changed.
TEST(ServiceCommandHelpers, TheUisVersionFileMatchesGetAppInfo) {
  std::ifstream in(TIRNEL_APP_VERSION_FILE);
  ASSERT_TRUE(in) << TIRNEL_APP_VERSION_FILE;
  Json file = Json::parse(in);
  Runtime runtime;
  // Default services with no api and no opener are enough, because get_app_info uses neither.
  BridgeHarness bridge(runtime.executor(), std::make_shared<CommandServices>());  // this build's facts
  auto info = bridge.call("get_app_info");
  // Fatal because the text is parsed next, and an error message need not be JSON.
  ASSERT_TRUE(info.ok);
  Json parsed = Json::parse(info.text);
  EXPECT_EQ(parsed["app_version"], file["app_version"]);
  EXPECT_EQ(parsed["app_name"], "Tirnel加速器");
  std::string url = parsed["customer_service_url"];
  EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/")) << url;
}

}  // namespace
}  // namespace tirnel::commands
