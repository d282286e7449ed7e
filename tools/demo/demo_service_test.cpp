// The demo service read by the desktop client's own JSON-RPC client and record readers: every
// method the commands call must give an answer those readers accept.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "api/api_records.hpp"
#include "jsonrpc_client/jsonrpc_client.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace {

using namespace std::chrono_literals;
using tirnel::jsonrpc_client::Json;
using tirnel::Result;
using tirnel::jsonrpc_client::JsonRpcClient;
using tirnel::jsonrpc_client::JsonRpcClientOptions;
namespace api = tirnel::api;
namespace net = boost::asio;
namespace fs = std::filesystem;

// Drives one coroutine to its end on an io_context of its own, so tests can call the client as if
// it were blocking. The result is empty both when the operation throws and when it is not done
// within 30 seconds.
template <class T>
std::optional<T> run(net::awaitable<T> op) {
  net::io_context io;
  std::optional<T> out;
  net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
  });
  io.run_for(30s);
  return out;
}

// The overload for operations without a result, used here for set_token. An exception is dropped,
// so a failure only shows in the calls that follow.
void run(net::awaitable<void> op) {
  net::io_context io;
  net::co_spawn(io, std::move(op), [](std::exception_ptr) {});
  io.run_for(10s);
}

// Reports default settings instead of asking the machine.
struct NoSystemProxy final : tirnel::platform::SystemProxyReader {
  std::optional<tirnel::platform::SystemProxySettings> read() const override { return tirnel::platform::SystemProxySettings{}; }
};

// Runs the Python service in a state directory of its own and learns about it from its stdout: the
// ready line carries the URL, and other lines carry the account, the nodes, the page, captcha
// answers and mailed codes. The accessors search the output that the Subprocess has gathered, so a
// line counts only once a wait has read it.
class DemoService {
 public:
  explicit DemoService(std::vector<std::string> extra = {}) {
    // The process id separates test programs running side by side, and the counter separates
    // services within one program.
    dir_ = fs::temp_directory_path() / ("tirnel-demo-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::create_directories(dir_);
    // Port 0 leaves the choice to the system, which is why the address has to be read back from
    // the ready line.
    std::vector<std::string> argv = {"/usr/bin/python3", TIRNEL_SOURCE_DIR "/tools/demo/demo_service.py", "--node",
                                     TEST_NODE_BINARY, "--port", "0", "--state-dir", dir_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_.emplace(argv);
    ready_ = proc_->waitForOutput("demo: ready ", 30s) && proc_->waitForOutput("\n", 1s);
    std::smatch m;
    const std::string& out = proc_->out();
    // The newline in the pattern keeps a half-read port from matching: ":84" cut from ":8443" has
    // no newline after it.
    if (ready_ && std::regex_search(out, m, std::regex("demo: ready (https://127\\.0\\.0\\.1:\\d+)\n")))
      base_url_ = m[1];
  }
  // The service gets up to 15 seconds to shut down in order before its directory is deleted. If it
  // is still running then, the destructor of proc_ kills it afterwards.
  ~DemoService() {
    proc_->signal(SIGTERM);
    proc_->wait(15s);
    fs::remove_all(dir_);
  }

  // A ready line whose URL did not match the pattern counts as not ready.
  bool ready() const { return ready_ && !base_url_.empty(); }
  const std::string& base_url() const { return base_url_; }
  fs::path ca_file() const { return dir_ / "demo-ca.pem"; }
  tirnel::testing::Subprocess& proc() { return *proc_; }

  // Each call builds a new client without a token, so a test has to keep the one on which it
  // called set_token. The client is given the service's own certificate file as its CA.
  JsonRpcClient client() {
    JsonRpcClientOptions options;
    options.ca_file = ca_file().string();
    // Straight to the service, whatever proxy the machine has.
    options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.system_proxy = std::make_shared<NoSystemProxy>();
    return JsonRpcClient(base_url_, std::move(options));
  }

  // The last value printed after "demo: <what> <key> ", waiting for it to show.
  std::string printed(const std::string& what, const std::string& key) {
    const std::string needle = "demo: " + what + " " + key + " ";
    proc_->waitForOutput(needle, 5s);
    proc_->waitForOutput("\n", 1s);
    const std::string& out = proc_->out();
    auto at = out.rfind(needle);
    if (at == std::string::npos) return {};
    auto start = at + needle.size();
    // For "demo: email-code a@b 123456\n" the needle ends after the space that follows the
    // address, so the result is "123456".
    return out.substr(start, out.find('\n', start) - start);
  }

  // Does not wait: empty when no page line is in the output gathered so far.
  std::string page() {
    std::smatch m;
    const std::string& out = proc_->out();
    return std::regex_search(out, m, std::regex("demo: page (\\S+)\n")) ? std::string(m[1]) : std::string();
  }

  std::map<std::string, int> nodes() {
    std::map<std::string, int> out;
    std::regex line("demo: node (\\w+) 127\\.0\\.0\\.1:(\\d+)\n");
    const std::string& text = proc_->out();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out[(*it)[1]] = std::stoi((*it)[2]);
    return out;
  }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  // Optional because the command line needs dir_, which is only set in the constructor's body.
  std::optional<tirnel::testing::Subprocess> proc_;
  bool ready_ = false;
  std::string base_url_;
};

// Flattens the three outcomes into one string: no answer at all, the JSON of a reply, or the
// error's message. Tests of refusals compare this text directly.
std::string text_of(const std::optional<Result<Json>>& r) {
  if (!r) return "(no answer)";
  return *r ? (**r).dump() : r->error().message();
}

// Records a failure without ending the test and then hands back a null Json, so the record reader
// reports the problem instead of an empty optional being dereferenced.
Json ok(const std::optional<Result<Json>>& r) {
  EXPECT_TRUE(r && *r) << text_of(r);
  return r && *r ? **r : Json();
}

// A fresh captcha, answered as the service printed it.
std::pair<std::string, std::string> captcha(DemoService& demo, JsonRpcClient& client) {
  // The last argument is false for calls made without signing in and true for those that need the
  // token.
  auto reply = ok(run(client.call("corvane.verification_code", Json::object(), false)));
  auto record = api::parse_verification_code_response(reply);
  EXPECT_TRUE(record) << (record ? "" : record.error().message());
  if (!record) return {};
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(record->captcha_image.rfind("data:image/svg+xml;base64,", 0), 0u);
  // The answer is looked up in the service's output under the captcha's id. It is empty if the
  // line does not show in time.
  return {record->captcha_id, demo.printed("captcha", record->captcha_id)};
}

// The order matters: the account comes from the output, the captcha is needed for the login, and
// the login's token is needed for the account and node calls.
TEST(DemoService, TheDemoAccountSignsInAndReadsEverythingTheCommandsRead) {
  DemoService demo;
  ASSERT_TRUE(demo.ready()) << demo.proc().out() << demo.proc().err();
  std::smatch m;
  // A copy, because the match holds iterators into the string it searched, while the process's own
  // string can grow with every later wait.
  const std::string out = demo.proc().out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("demo: account (\\S+) (\\S+)\n")));
  const std::string email = m[1], password = m[2];
  auto client = demo.client();

  auto [id, answer] = captcha(demo, client);
  ASSERT_EQ(answer.size(), 4u);
  auto login = api::parse_login_response(ok(run(client.call(
      "corvane.login", Json{{"email", email}, {"password", password}, {"captcha_id", id}, {"captcha_code", answer}},
      false))));
  // A fatal check, since the lines below dereference the record. The same pattern guards each
  // record in these tests.
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE(login->success);
  ASSERT_TRUE(login->token && !login->token->empty());
  ASSERT_TRUE(login->user);
  EXPECT_EQ(login->user->email, email);
  run(client.set_token(*login->token));

  auto user = api::parse_user_basic_info_response(ok(run(client.call("corvane.get_user_basic_info", Json::object(), true))));
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->email, email);
  EXPECT_TRUE(user->is_active);
  EXPECT_GT(user->total_traffic, user->used_traffic);
  EXPECT_FALSE(user->token.empty());
  EXPECT_TRUE(user->expire_at);

  // One node per transport the test node serves, each where the service started it.
  auto nodes = demo.nodes();
  ASSERT_TRUE(nodes.count("tcp")) << out;
  auto assigned = api::parse_node_info_response(ok(run(client.call("corvane.get_node_info", Json::object(), true))));
  ASSERT_TRUE(assigned) << assigned.error().message();
  // Without an area the service assigns the tcp node, and its port must be the one printed at
  // start.
  EXPECT_EQ(assigned->agent_protocol, "tcp");
  EXPECT_EQ(assigned->domain, "127.0.0.1");
  EXPECT_EQ(assigned->port, nodes["tcp"]);
  auto list_reply = ok(run(client.call("corvane.get_nodes_info", Json::object(), true)));
  ASSERT_TRUE(list_reply.contains("nodes"));
  auto list = api::parse_node_list(list_reply["nodes"]);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), nodes.size());
  // An unknown protocol would make operator[] insert port 0, which fails the comparison. The sizes
  // were compared before, so such an insertion cannot hide a mismatch there.
  for (const auto& node : *list) EXPECT_EQ(node.port, nodes[node.agent_protocol]) << node.agent_protocol;
  auto elsewhere = run(client.call("corvane.get_node_info", Json{{"area", "nowhere"}}, true));
  EXPECT_EQ(text_of(elsewhere), "RPC error: agent_group_not_found");

  // Even a version as low as 0.0.1 must be told that no update is needed.
  auto version = api::parse_check_version_response(ok(run(client.call(
      "corvane.check_version", Json{{"platform", "windows"}, {"current_version", "0.0.1"}}, false))));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_FALSE(version->needs_update);
  EXPECT_FALSE(version->force_update);

  auto webview = api::parse_app_config_response(ok(run(client.call("corvane.get_app_config", Json{{"category", "webview"}}, false))));
  ASSERT_TRUE(webview) << webview.error().message();
  // The category narrows the answer to one entry. The call without a category further down must
  // give more than that.
  ASSERT_EQ(webview->configs.size(), 1u);
  EXPECT_EQ(webview->configs[0].config_key, "app.webview.url");
  EXPECT_TRUE(std::regex_search(out, std::regex("demo: page " + webview->configs[0].config_value + "\n")));
  auto all = api::parse_app_config_response(ok(run(client.call("corvane.get_app_config", Json::object(), false))));
  ASSERT_TRUE(all);
  EXPECT_GT(all->configs.size(), 1u);
}

// Each refusal is provoked by one wrong part while the rest is right, so the error can be tied to
// that part.
TEST(DemoService, RefusesWhatARealServiceRefuses) {
  DemoService demo;
  ASSERT_TRUE(demo.ready()) << demo.proc().err();
  auto client = demo.client();
  auto signin = [&](const std::string& password, const std::string& id, const std::string& answer) {
    return text_of(run(client.call(
        "corvane.login",
        Json{{"email", "demo@tirnel.test"}, {"password", password}, {"captcha_id", id}, {"captcha_code", answer}},
        false)));
  };
  auto [id, answer] = captcha(demo, client);
  // The wrong answer is "AAAA" unless that happens to be the right one, in which case "BBBB" is
  // sent. The password is correct, so only the captcha can be the cause.
  EXPECT_EQ(signin("demo1234", id, answer == "AAAA" ? "BBBB" : "AAAA").rfind("RPC error: ", 0), 0u);
  // A captcha answers once, right or wrong.
  EXPECT_EQ(signin("demo1234", id, answer).rfind("RPC error: ", 0), 0u);
  // The first captcha is used up, and a correct answer to a new one is needed to get as far as the
  // password check. The expected text says that the email or the password is wrong, without
  // telling which.
  auto [id2, answer2] = captcha(demo, client);
  EXPECT_EQ(signin("wrong-pass", id2, answer2), "RPC error: 邮箱或密码错误");

  // No token, and a token the service never gave: the client's unauthorized text.
  EXPECT_EQ(text_of(run(client.call("corvane.get_user_basic_info", Json::object(), true))), "UNAUTHORIZED");
  run(client.set_token(std::string("made-up")));
  for (const char* method : {"corvane.get_user_basic_info", "corvane.get_node_info", "corvane.get_nodes_info"})
    EXPECT_EQ(text_of(run(client.call(method, Json::object(), true))), "UNAUTHORIZED") << method;
  EXPECT_EQ(text_of(run(client.call("corvane.no_such_method", Json::object(), false))), "RPC error: Method not found");
}

// Goes through registration in its required order: a captcha, the mailed code, then the new
// account, with a wrong attempt before the right one at both steps.
TEST(DemoService, RegistersWithTheMailedCode) {
  DemoService demo;
  ASSERT_TRUE(demo.ready()) << demo.proc().err();
  auto client = demo.client();
  const std::string email = "new.user@tirnel.test";
  // A refused captcha arrives here as an ordinary record with success false, not as an RPC error,
  // so ok() has to pass for the wrong answer too.
  auto mail = [&](const std::string& id, const std::string& answer) {
    auto reply = ok(run(client.call("corvane.verification_email",
                                    Json{{"email", email}, {"captcha_id", id}, {"captcha_code", answer}}, false)));
    auto record = api::parse_verification_email_response(reply);
    EXPECT_TRUE(record) << reply.dump();
    return record ? record->success : false;
  };
  auto [bad_id, bad_answer] = captcha(demo, client);
  // An extra character makes an answer that differs from the right one, whatever that is. A fresh
  // captcha is fetched for the real attempt.
  EXPECT_FALSE(mail(bad_id, bad_answer + "X"));
  auto [id, answer] = captcha(demo, client);
  ASSERT_TRUE(mail(id, answer));
  // The code is printed under the mail address, so the test reads it from the output instead of a
  // mailbox.
  const std::string code = demo.printed("email-code", email);
  ASSERT_EQ(code.size(), 6u);

  auto registration = [&](const std::string& with) {
    auto reply = ok(run(client.call(
        "corvane.register", Json{{"email", email}, {"password", "secret12"}, {"verify_code", with}}, false)));
    auto record = api::parse_register_response(reply);
    EXPECT_TRUE(record) << reply.dump();
    return record;
  };
  // The guess is "000000", or "111111" if the code is "000000". The next call then shows that a
  // wrong guess does not use up the real code.
  auto wrong = registration(code == "000000" ? "111111" : "000000");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->success);
  EXPECT_FALSE(wrong->token);
  auto right = registration(code);
  ASSERT_TRUE(right);
  ASSERT_TRUE(right->success) << right->message;
  ASSERT_TRUE(right->token);
  // Registering already yields a token, so the new account reads its own data without a login.
  run(client.set_token(*right->token));
  auto user = api::parse_user_basic_info_response(ok(run(client.call("corvane.get_user_basic_info", Json::object(), true))));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, email);
  // The code is spent.
  auto again = registration(code);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->success);
}

// Signs the demo account in and gives its tunnel token.
std::string tunnel_token(DemoService& demo) {
  // Two tokens are involved: the one from the login only authorizes the calls of this client,
  // while the one in the user record is returned for the tunnel. The result is empty if the login
  // or the record fails.
  auto client = demo.client();
  auto [id, answer] = captcha(demo, client);
  auto login = api::parse_login_response(ok(run(client.call(
      "corvane.login",
      Json{{"email", "demo@tirnel.test"}, {"password", "demo1234"}, {"captcha_id", id}, {"captcha_code", answer}},
      false))));
  if (!login || !login->token) return {};
  run(client.set_token(*login->token));
  auto user = api::parse_user_basic_info_response(ok(run(client.call("corvane.get_user_basic_info", Json::object(), true))));
  return user ? user->token : std::string();
}

// The page fetched through the real core, tunnelled to the node of `protocol` with `token`.
std::string fetch_through_node(DemoService& demo, const fs::path& dir, const std::string& protocol,
                               const std::string& token) {
  const auto socks = tirnel::testing::freePort();
  const fs::path config = dir / ("core-" + protocol + ".json");
  // The temporary stream is destroyed at the end of this statement, so the file is complete and
  // closed before the core is started.
  std::ofstream(config) << Json{{"log_level", "info"},
                                {"client",
                                 {{"socks5_port", socks},
                                  {"server_addr", "127.0.0.1:" + std::to_string(demo.nodes()[protocol])},
                                  {"token", token},
                                  {"encrypt", true},
                                  {"protocol", protocol}}}}
                               .dump();
  // Removing these variables keeps settings in the test's own environment from reaching the core
  // beside the file.
  tirnel::testing::Subprocess core({CORE_BINARY, "-config", config.string()},
                                   {.unsetEnv = {"LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT"}});
  // The core counts as started once its SOCKS port shows on stdout.
  if (!core.waitForOutput(std::to_string(socks), 10s)) return "(the core did not start) " + core.out() + core.err();
  // The path names the protocol, and the test later looks for that path in the fetched page to
  // tell whether the request got through.
  const std::string url = demo.page() + "/through-" + protocol;
  // curl gives up after 20 seconds, before the 30 second wait below runs out. The proxy variables
  // are removed because curl would otherwise take them into account.
  tirnel::testing::Subprocess curl({"/usr/bin/curl", "-s", "--max-time", "20", "--socks5",
                                    "127.0.0.1:" + std::to_string(socks), url},
                                   {.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}});
  curl.wait(30s);
  core.signal(SIGTERM);
  core.wait(10s);
  return curl.out();
}

// Runs the same fetches against two services. The one started with --refuse-token still gives out
// a tunnel token, but no page may come through its nodes.
TEST(DemoService, EveryNodeCarriesTheAccountsTunnelTokenAndOnlyThat) {
  tirnel::testing::TempDir dir;
  for (bool refuse : {false, true}) {
    DemoService demo(refuse ? std::vector<std::string>{"--refuse-token"} : std::vector<std::string>{});
    ASSERT_TRUE(demo.ready()) << demo.proc().err();
    const std::string token = tunnel_token(demo);
    ASSERT_FALSE(token.empty());
    for (auto& [protocol, port] : demo.nodes()) {
      const std::string page = fetch_through_node(demo, dir.path(), protocol, token);
      if (refuse)
        EXPECT_EQ(page.find("/through-" + protocol), std::string::npos) << protocol << ": " << page;
      else
        EXPECT_NE(page.find("/through-" + protocol), std::string::npos) << protocol << ": " << page;
    }
  }
}

// Whether a TCP socket listens on `port`, on any address (the LISTEN state is 0A).
bool listening_on(int port) {
  // IPv4 and IPv6 sockets have separate tables, so a listener on an IPv6 address shows only in the
  // second.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
      // is 8080.
      if (colon != std::string::npos && state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        return true;
    }
  }
  return false;
}

TEST(DemoService, StopsItsNodesAndRemovesItsCertificate) {
  // Declared outside the block so that they outlive the service. The closing brace runs its
  // destructor, which stops the process before the checks below.
  std::vector<int> node_ports;
  fs::path ca;
  {
    DemoService demo;
    ASSERT_TRUE(demo.ready()) << demo.proc().err();
    ca = demo.ca_file();
    EXPECT_TRUE(fs::exists(ca));
    for (auto& [protocol, port] : demo.nodes()) node_ports.push_back(port);
    ASSERT_FALSE(node_ports.empty());
  }
  EXPECT_FALSE(fs::exists(ca));
  // Nothing of the nodes listens any more. Read from the kernel's socket tables rather than by
  // binding the port: another test's connection may have been given the same port as its own end.
  for (int port : node_ports) EXPECT_FALSE(listening_on(port)) << "port " << port << " still has a listener";
}

}  // namespace
