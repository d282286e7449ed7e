// The connection commands over the real process and proxy managers: a stand-in core, the registry
// either emulated in memory (printing what reg prints) or kept by our stand-in tools in a
// temporary store, and the HTTP converter on its fixed port. CTest runs these one at a time, each
// in a PID namespace of its own where the system allows it.
#include "commands/connection_control.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_test_util.hpp"
#include "commands/connection_commands.hpp"
#include "common/console_test_util.hpp"
#include "http_proxy/http_proxy.hpp"
#include "platform/registry_store.hpp"
#include "shell/connection_teardown.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace tirnel::commands {
namespace {

using namespace testing;
using platform::CommandOutput;
using platform::RegistryValue;
using tirnel::testing::TempDir;
using Args = std::vector<std::string>;
using Values = std::map<std::string, RegistryValue>;
namespace fs = std::filesystem;

const std::string kKey = kInternetSettingsKey;
const std::string kBypass(proxy_manager::kBypassList);
const std::string kOurServer(proxy_manager::kOwnProxyServer);
// Sent as user_token in each connect, and distinctive enough that a search of the printed lines
// finds any leak of it.
constexpr const char* kTunnelToken = "tunnel-token-6f1d2c9a";

// Sets an environment variable for one scope. The end of the scope removes the variable and does
// not bring back an earlier value. Only the name's pointer is kept, so the name must outlive the
// object; the callers pass constants.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Records every run and answers it: reg over an in-memory key (printing what reg prints) or,
// with `real`, our stand-in tools over their store. A rule makes matching runs fail instead.
class Runner final : public platform::CommandRunner {
 public:
  struct Call {
    Args line;  // program, then its arguments
    std::uint32_t flags;
  };
  // Selects runs by program, verb, value name and exact flags. Because the flags count, a rule for
  // kCreateNoWindow leaves the last resort's runs with flags 0 alone, and that is how a test fails
  // the normal cleanup while the last resort still gets through.
  struct Rule {
    std::string program, verb, value;  // "reg", "add", "ProxyEnable"
    std::uint32_t flags;
    int times;  // how many matching runs fail; -1: all
    Result<CommandOutput> outcome = CommandOutput{1, "", "ERROR: Access is denied.\r\n"};
  };

  explicit Runner(std::shared_ptr<platform::CommandRunner> real = nullptr) : real_(std::move(real)) {}

  Result<CommandOutput> run(const std::string& program, const Args& args, std::uint32_t flags) override {
    {
      std::lock_guard lock(mutex_);
      Args line{program};
      line.insert(line.end(), args.begin(), args.end());
      calls_.push_back({line, flags});
      for (auto& r : rules_) {
        bool match = r.program == program && r.flags == flags && !args.empty() && args[0] == r.verb &&
                     args.size() > 3 && args[3] == r.value;
        if (match && r.times != 0) {
          if (r.times > 0) --r.times;
          return r.outcome;
        }
      }
    }
    if (real_) return real_->run(program, args, flags);
    if (program != "reg") return CommandOutput{0, "", ""};
    std::lock_guard lock(mutex_);
    if (args.size() == 2) {  // the whole key
      std::string out = "\r\n" + std::string(kKey) + "\r\n";
      for (const auto& [name, v] : values_)
        out += v.type == RegistryValue::Type::kDword ? fmt::format("    {}    REG_DWORD    0x{:x}\r\n", name, v.number)
                                                     : fmt::format("    {}    REG_SZ    {}\r\n", name, v.text);
      return CommandOutput{0, out + "\r\n", ""};
    }
    const std::string& name = args.at(3);
    if (args[0] == "query") {
      auto it = values_.find(name);
      if (it == values_.end())
        return CommandOutput{1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
      const auto& v = it->second;
      std::string data = v.type == RegistryValue::Type::kDword ? fmt::format("0x{:x}", v.number) : v.text;
      const char* type = v.type == RegistryValue::Type::kDword ? "REG_DWORD" : "REG_SZ";
      return CommandOutput{0, fmt::format("\r\n{}\r\n    {}    {}    {}\r\n\r\n", kKey, name, type, data), ""};
    }
    if (args[0] == "add") {
      values_[name] = args[5] == "REG_DWORD" ? RegistryValue::dword(std::stoul(args[7])) : RegistryValue::sz(args[7]);
      return CommandOutput{0, "The operation completed successfully.\r\n", ""};
    }
    if (values_.erase(name) == 0)
      return CommandOutput{1, "", "ERROR: The system was unable to find the specified registry key or value.\r\n"};
    return CommandOutput{0, "The operation completed successfully.\r\n", ""};
  }

  void add_rule(Rule r) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(r));
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Only for the in-memory key.
  Values& values() { return values_; }

 private:
  std::shared_ptr<platform::CommandRunner> real_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<Rule> rules_;
  Values values_;
};

// The Internet Settings values as the test sets and reads them, in memory or in the tools' store.
class Registry {
 public:
  explicit Registry(bool real, const fs::path& dir)
      : real_(real), store_path_(dir / "registry.json"), env_(platform::kRegistryStoreEnv, store_path_.string()) {
    runner_ = std::make_shared<Runner>(real ? platform::system_command_runner() : nullptr);
  }
  // Replaces the whole content in both modes. The store is emptied first, so a value left out of
  // `values` is really absent and not left over.
  void set(const Values& values) {
    if (!real_) {
      runner_->values() = values;
      return;
    }
    platform::RegistryStore store(store_path_);
    auto all = store.all();
    if (all)
      for (auto& [name, v] : *all) (void)store.remove(name);
    for (auto& [name, v] : values) ASSERT_TRUE(store.set(name, v));
  }
  Values get() {
    if (!real_) return runner_->values();
    auto all = platform::RegistryStore(store_path_).all();
    // A store that cannot be read fails the test but still returns an empty map, so the caller's
    // own comparison can report as well.
    EXPECT_TRUE(all);
    return all ? *all : Values{};
  }
  std::shared_ptr<Runner> runner() { return runner_; }

 private:
  bool real_;
  fs::path store_path_;
  ScopedEnv env_;
  std::shared_ptr<Runner> runner_;
};

// The client's connection control over managers of its own, a stand-in core and a registry.
struct Client {
  // Each client has its own managers, so proxy settings saved in one test case cannot be restored
  // in the next. An empty converter makes ConnectionControl use the real one. The lambdas capture
  // `this`, so a Client must stay where it was built.
  explicit Client(Registry& registry, std::string resource_dir = FAKE_CORE_RESOURCE_DIR,
                  std::function<bool(net::any_io_executor, std::uint16_t, std::uint16_t)> converter = {})
      : vpn({registry.runner(), temp.path()}), proxy({registry.runner()}) {
    ConnectionParts parts;
    parts.vpn = [this]() -> vpn_manager::VpnManager& { return vpn; };
    parts.proxy = [this]() -> proxy_manager::ProxyManager& { return proxy; };
    parts.start_converter = std::move(converter);
    control = std::make_shared<ConnectionControl>(std::move(parts));
    services->connection = control;
    services->app.resource_dir = std::move(resource_dir);
  }
  // Lists everything in the directory handed to the VPN manager. One entry is expected while a
  // core runs, and none after a teardown.
  std::vector<fs::path> config_files() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(temp.path())) out.push_back(e.path());
    return out;
  }

  // Declared ahead of vpn because vpn is built from its path, and destroyed after it for the same
  // reason.
  TempDir temp;
  vpn_manager::VpnManager vpn;
  proxy_manager::ProxyManager proxy;
  std::shared_ptr<ConnectionControl> control;
  std::shared_ptr<CommandServices> services = std::make_shared<CommandServices>();
};

Json connect_args(std::string smart_mode = "smart1", std::string domain = "node.example", std::string port = "443") {
  return {{"params",
           {{"domain", domain}, {"port", port}, {"group_name", "g1"}, {"agent_protocol", "TCP"},
            {"user_token", kTunnelToken}, {"smart_mode", smart_mode}}}};
}

// Claims that the converter serves without opening a port, so a test can go through the proxy step
// while another program holds the converter's port.
bool converter_of_ours(net::any_io_executor, std::uint16_t, std::uint16_t) { return true; }

// `want` appears in `lines` in this order, other lines between allowed.
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto at = lines.begin();
  for (const auto& w : want) {
    // The search resumes after the previous match, so a line wanted twice must have been printed
    // twice.
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) {
      std::string all;
      for (auto& l : lines) all += "  " + l + "\n";
      return ::testing::AssertionFailure() << "missing in order: " << w << "\nprinted:\n" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Counts by process name over the whole process list, not only this test's children, so a core
// left behind by an earlier case is counted too.
int cores_alive() {
  int n = 0;
  for (const auto& p : platform::list_processes())
    if (p.name.find("tovan-client") != std::string::npos) ++n;
  return n;
}

// Accepts 36 characters with hyphens at 8, 13, 18 and 23, lowercase hexadecimal digits elsewhere,
// and the version digit 4 at index 14. The variant digit is not checked.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(id[i])) return false;
  }
  return id[14] == '4';
}

// The fixed ports belong to whoever holds them first on this machine; a test that needs them free
// is skipped, not failed, while another program (a running client, say) holds one.
#define SKIP_WHILE_HELD(port)                                                                         \
  if (vpn_manager::VpnManager::is_port_in_use(port))                                                \
  GTEST_SKIP() << "127.0.0.1:" << (port) << " is held by another program"

// Built through the same json_text as the command's own answer, so the two compare equal as plain
// text.
std::string status_json(bool connected, std::optional<std::string> id) {
  return json_text(Json{{"connected", connected}, {"connection_id", id ? Json(*id) : Json(nullptr)}});
}

// --- The end-state table -------------------------------------------------------------------------

enum class Step { kConnect, kDisconnect, kExitCleanup, kFailRestoreOnce, kFailCleanup };

// The steps run in order. A failure step only installs a rule, so it must stand before the
// teardown it is meant to spoil.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

struct Before {
  const char* name;
  Values values;
};

// The values a teardown sequence leaves, from the values before.
Values expected_after(const Before& before, const Sequence& seq, bool real_tools) {
  // A ProxyEnable that was not there is recorded as absent and deleted again, never written, so a
  // failing ProxyEnable write never reaches it.
  const bool enable_absent = before.values.count("ProxyEnable") == 0;
  bool connected = std::find(seq.steps.begin(), seq.steps.end(), Step::kConnect) != seq.steps.end();
  bool cleanup_fails =
      std::find(seq.steps.begin(), seq.steps.end(), Step::kFailCleanup) != seq.steps.end() && !(connected && enable_absent);
  Values after = before.values;
  after["ProxyEnable"] = RegistryValue::dword(0);
  if (connected && enable_absent) after.erase("ProxyEnable");
  if (connected && cleanup_fails) {
    // Only the last resort ran: our server goes, our bypass list stays as the Part leaves it.
    after.erase("ProxyServer");
    after["ProxyOverride"] = RegistryValue::sz(kBypass);
  }
  // The stand-in powershell.exe records what the WinINet refresh writes; a connect that set the
  // proxy refreshes, and so does every teardown whose restore got through.
  if (real_tools && (connected || !cleanup_fails)) after["ProxySettingsPerUser"] = RegistryValue::dword(1);
  return after;
}

class EndStates : public ::testing::TestWithParam<bool> {};

TEST_P(EndStates, UserSettingsAcrossConnectAndEveryTeardown) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  const bool real_tools = GetParam();
  const Values user = {{"ProxyEnable", RegistryValue::dword(1)},
                       {"ProxyServer", RegistryValue::sz("user.proxy:3128")},
                       {"ProxyOverride", RegistryValue::sz("*.corp;<local>")}};
  Values user_off = user;
  user_off["ProxyEnable"] = RegistryValue::dword(0);
  const std::vector<Before> befores = {{"proxy on", user},
                                       {"proxy off", user_off},
                                       {"server and bypass list absent", {{"ProxyEnable", RegistryValue::dword(0)}}},
                                       // No ProxyEnable is a proxy that is off.
                                       {"values absent", {}}};
  const std::vector<Sequence> sequences = {
      {"disconnect, no connect", {Step::kDisconnect}},
      {"exit cleanup, no connect", {Step::kExitCleanup}},
      {"connect then disconnect", {Step::kConnect, Step::kDisconnect}},
      {"connect then exit cleanup", {Step::kConnect, Step::kExitCleanup}},
      {"connect, disconnect whose first restore fails", {Step::kConnect, Step::kFailRestoreOnce, Step::kDisconnect}},
      {"connect, disconnect whose cleanup fails", {Step::kConnect, Step::kFailCleanup, Step::kDisconnect}},
      {"connect, exit cleanup whose cleanup fails", {Step::kConnect, Step::kFailCleanup, Step::kExitCleanup}},
  };
  const Args last_enable_off = {"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"};
  const Args last_query_server = {"reg", "query", kKey, "/v", "ProxyServer"};
  const Args last_delete_server = {"reg", "delete", kKey, "/v", "ProxyServer", "/f"};
  const Args last_refresh = {"rundll32.exe", "wininet.dll,InternetSetOption"};

  Runtime runtime;
  for (const auto& before : befores) {
    for (const auto& seq : sequences) {
      SCOPED_TRACE(std::string(before.name) + " / " + seq.name + (real_tools ? " / stand-in tools" : " / emulated"));
      TempDir dir;
      Registry registry(real_tools, dir.path());
      registry.set(before.values);
      Client client(registry, FAKE_CORE_RESOURCE_DIR, &converter_of_ours);
      BridgeHarness bridge(runtime.executor(), client.services);
      console::CapturedLines lines;
      bool cleanup_fails = false, restore_fails = false;
      const bool enable_absent = before.values.count("ProxyEnable") == 0;
      const std::string restore_failure = "恢复Windows代理启用状态失败";
      std::vector<std::string> want_out, want_err;
      for (Step step : seq.steps) {
        switch (step) {
          case Step::kConnect: {
            auto id = bridge.call("vpn_connect", connect_args());
            ASSERT_TRUE(id.ok) << id;
            EXPECT_TRUE(is_uuid_v4(id.text)) << id.text;
            EXPECT_EQ(registry.get().at("ProxyServer"), RegistryValue::sz(kOurServer));
            EXPECT_TRUE(in_order(lines.out(), {"VPN已连接并设置系统代理: 127.0.0.1:8581"}));
            registry.runner()->clear_calls();
            break;
          }
          case Step::kFailRestoreOnce:
            restore_fails = !enable_absent;
            registry.runner()->add_rule({"reg", "add", "ProxyEnable", platform::kCreateNoWindow, 1});
            break;
          case Step::kFailCleanup:
            cleanup_fails = !enable_absent;
            registry.runner()->add_rule({"reg", "add", "ProxyEnable", platform::kCreateNoWindow, -1});
            break;
          case Step::kDisconnect: {
            EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
            want_out = {"开始断开VPN连接...", "VPN连接已断开", "断开前代理状态:"};
            if (!restore_fails && !cleanup_fails) want_out.push_back("已调用恢复系统代理");
            if (restore_fails || cleanup_fails) {
              want_out.push_back("尝试强制清理代理设置...");
              want_err.push_back("恢复系统代理失败: " + restore_failure);
            }
            want_out.push_back("执行强制代理清理验证...");
            if (cleanup_fails) {
              want_err.push_back("强制清理代理设置失败: " + restore_failure);
              want_out.insert(want_out.end(), {"使用最后手段清理代理...", "已执行最后手段代理清理"});
            }
            want_out.insert(want_out.end(), {"最终代理状态:", "VPN断开完成"});
            break;
          }
          case Step::kExitCleanup: {
            EXPECT_EQ(bridge.call("cleanup_on_exit"), resolved("清理完成"));
            bool connected = seq.steps.front() == Step::kConnect;
            want_out = {"正在执行应用退出清理..."};
            if (connected) want_out.insert(want_out.end(), {"VPN连接已断开", "VPN连接已清理"});
            if (cleanup_fails) {
              want_err.push_back("清理代理设置失败: " + restore_failure);
              want_out.insert(want_out.end(), {"尝试强制禁用Windows代理...", "已尝试强制清理Windows代理设置"});
            } else {
              want_out.push_back("代理设置已清理");
            }
            break;
          }
        }
      }
      EXPECT_EQ(registry.get(), expected_after(before, seq, real_tools));
      EXPECT_TRUE(in_order(lines.out(), want_out));
      EXPECT_EQ(lines.err(), want_err);
      EXPECT_EQ(bridge.call("vpn_status"), resolved(status_json(false, std::nullopt)));
      EXPECT_TRUE(client.config_files().empty());

      // The last-resort runs carry the default flags, everything else the no-console flag.
      std::vector<Args> default_flag_runs;
      for (auto& c : registry.runner()->calls()) {
        if (c.flags == 0) {
          default_flag_runs.push_back(c.line);
        } else {
          EXPECT_EQ(c.flags, platform::kCreateNoWindow) << fmt::format("{}", fmt::join(c.line, " "));
        }
      }
      std::vector<Args> want_last_resort;
      if (cleanup_fails) {
        // Our server is found in place, so the limited delete runs.
        want_last_resort = {last_enable_off, last_query_server, last_delete_server};
        if (seq.steps.back() == Step::kDisconnect) want_last_resort.push_back(last_refresh);
      }
      EXPECT_EQ(default_flag_runs, want_last_resort);

      // Neither the token nor anything of it is printed.
      for (auto& l : lines.out()) EXPECT_EQ(l.find(kTunnelToken), std::string::npos) << l;
      for (auto& l : lines.err()) EXPECT_EQ(l.find(kTunnelToken), std::string::npos) << l;
      EXPECT_EQ(cores_alive(), 0);
    }
  }
}

// The generator turns the parameter into the test name's suffix, so a failure shows which registry
// was in use.
INSTANTIATE_TEST_SUITE_P(Registry, EndStates, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StandInTools" : "Emulated"; });

// Fixes the full list of commands and printed lines for a disconnect in a process that saved
// nothing, with our server still in the registry as after an earlier run. Any added, dropped or
// reordered registry command makes it fail.
TEST(ConnectionCommands, DisconnectWithNothingSavedRunsExactlyTheseCommands) {
  TempDir dir;
  Registry registry(false, dir.path());
  registry.set({{"ProxyEnable", RegistryValue::dword(1)}, {"ProxyServer", RegistryValue::sz(kOurServer)},
                {"ProxyOverride", RegistryValue::sz("*.corp;<local>")}});
  Client client(registry);
  Runtime runtime;
  BridgeHarness bridge(runtime.executor(), client.services);
  console::CapturedLines lines;
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));

  auto q = [](std::string v) { return Args{"reg", "query", kKey, "/v", v}; };
  const Args enable_off = {"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"};
  const std::vector<Args> refresh = {
      {"rundll32.exe", "wininet.dll,InternetSetOption"},
      {"rundll32.exe", "wininet.dll,InternetSetOptionW", "0", "37", "0", "0"},
      {"powershell.exe", "-Command",
       "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
       "Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}"}};
  // In all 18 runs are expected: 2 for the status before, 7 for the restore, 6 for the cleanup's
  // own restore, 1 to verify and 2 for the status after. The second restore is one shorter because
  // ProxyServer is already gone and needs no delete.
  std::vector<Args> want = {q("ProxyEnable"), q("ProxyServer"),
                            // restore with nothing saved: off, then our server (left by an earlier run) goes
                            enable_off, q("ProxyServer"), {"reg", "delete", kKey, "/v", "ProxyServer", "/f"},
                            q("ProxyOverride")};
  want.insert(want.end(), refresh.begin(), refresh.end());
  // the cleanup's own restore: the user's bypass list is not ours and stays
  want.insert(want.end(), {enable_off, q("ProxyServer"), q("ProxyOverride")});
  want.insert(want.end(), refresh.begin(), refresh.end());
  // The first of these queries is the cleanup checking that the proxy is off; the other two are
  // the final status.
  want.insert(want.end(), {q("ProxyEnable"), q("ProxyEnable"), q("ProxyServer")});
  std::vector<Args> got;
  for (auto& c : registry.runner()->calls()) {
    got.push_back(c.line);
    EXPECT_EQ(c.flags, platform::kCreateNoWindow);
  }
  EXPECT_EQ(got, want);
  // Our server is removed, while the bypass list, which differs from the one this program writes,
  // is left as it was.
  EXPECT_EQ(registry.get(), (Values{{"ProxyEnable", RegistryValue::dword(0)},
                                    {"ProxyOverride", RegistryValue::sz("*.corp;<local>")}}));
  EXPECT_EQ(lines.out(), (std::vector<std::string>{
                             "开始断开VPN连接...", "VPN连接已断开", "=== 检查Windows代理状态 ===", "ProxyEnable: 0x1",
                             "ProxyServer: 127.0.0.1:8581", "========================", "断开前代理状态:",
                             "代理启用: true\n代理服务器: 127.0.0.1:8581", "Windows系统代理已禁用并清空配置",
                             "已调用恢复系统代理", "执行强制代理清理验证...", "Windows系统代理已禁用并清空配置",
                             "验证Windows代理是否已清理...", "代理已正确禁用", "=== 检查Windows代理状态 ===",
                             "ProxyEnable: 0x0", "无法读取ProxyServer: 注册表查询失败", "========================",
                             "最终代理状态:", "代理启用: false\n代理服务器: 未设置", "VPN断开完成"}));
  EXPECT_TRUE(lines.err().empty());
}

// --- vpn_connect ---------------------------------------------------------------------------------

TEST(ConnectionCommands, SmartModeOtherThanTheTwoExactTextsTouchesNoManager) {
  Runtime runtime;
  int touched = 0;
  ConnectionParts parts;
  // Each factory counts its use, so a refusal that came only after asking for a manager would show
  // up in `touched`.
  parts.vpn = [&]() -> vpn_manager::VpnManager& {
    ++touched;
    return vpn_manager::VpnManager::instance();
  };
  parts.proxy = [&]() -> proxy_manager::ProxyManager& {
    ++touched;
    return proxy_manager::ProxyManager::instance();
  };
  parts.start_converter = [&](net::any_io_executor, std::uint16_t, std::uint16_t) {
    ++touched;
    return true;
  };
  auto services = std::make_shared<CommandServices>();
  services->connection = std::make_shared<ConnectionControl>(std::move(parts));
  BridgeHarness bridge(runtime.executor(), services);
  console::CapturedLines lines;
  // Covers wrong case, an unknown mode, a trailing space, an empty text and a trailing newline;
  // none of them may be trimmed or folded into a valid mode.
  for (std::string mode : {"SMART1", "smart3", "smart1 ", "", "Smart2", "smart2\n"})
    EXPECT_EQ(bridge.call("vpn_connect", connect_args(mode)), rejected(kInvalidSmartMode)) << mode;
  EXPECT_EQ(touched, 0);
  EXPECT_TRUE(lines.out().empty());
  EXPECT_TRUE(lines.err().empty());
}

// A failed proxy write must not cost the user the connection: the command resolves with the id,
// the core keeps running, and the manual proxy address is printed instead.
TEST(ConnectionCommands, FailingProxyServerWriteStillResolvesWithTheIdAndLeavesTheCoreRunning) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  TempDir dir;
  Registry registry(false, dir.path());
  registry.set({{"ProxyEnable", RegistryValue::dword(0)}});
  // Fails one write of ProxyServer. Reading and saving the old settings still works, so the
  // failure comes from the setting step itself.
  registry.runner()->add_rule({"reg", "add", "ProxyServer", platform::kCreateNoWindow, 1});
  Client client(registry, FAKE_CORE_RESOURCE_DIR, &converter_of_ours);
  Runtime runtime;
  BridgeHarness bridge(runtime.executor(), client.services);
  console::CapturedLines lines;
  auto id = bridge.call("vpn_connect", connect_args("smart2"));
  ASSERT_TRUE(id.ok) << id;
  EXPECT_TRUE(is_uuid_v4(id.text));
  EXPECT_EQ(lines.err(), (std::vector<std::string>{"设置系统代理失败: 设置Windows代理服务器失败"}));
  EXPECT_TRUE(in_order(lines.out(), {"=== Tovan VPN 配置文件 ===", "HTTP代理转换器已启动: 127.0.0.1:8581 -> SOCKS5:127.0.0.1:5080",
                                     "VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:8581"}));
  // The id in the status must be the one the connect returned, which shows that the core still
  // belongs to this connection.
  EXPECT_EQ(bridge.call("vpn_status"), resolved(status_json(true, id.text)));
  EXPECT_EQ(cores_alive(), 1);
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
  EXPECT_EQ(cores_alive(), 0);
}

// An HTTP server on an ephemeral loopback port answering every request with `body`.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::string body) : body_(std::move(body)) {
    acceptor_.open(net::ip::tcp::v4());
    // Port 0 lets the system choose a free port, so the server cannot collide with another
    // program; port() reads the choice back.
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      // Serves one connection after another and at most eight, which is plenty for a test that
      // sends a single request.
      for (int i = 0; i < 8; ++i) {
        boost::system::error_code ec;
        net::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        char buf[4096];
        // The request is read once and not parsed, because the answer is the same whatever was
        // asked.
        s.read_some(net::buffer(buf), ec);
        std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        body_.size(), body_);
        net::write(s, net::buffer(reply), ec);
      }
    });
  }
  ~TinyHttpServer() {
    // A blocked accept does not see a close: wake it with one last connection.
    stopping_ = true;
    boost::system::error_code ec;
    net::ip::tcp::socket wake(io_);
    // stopping_ is already set when this connection arrives, so the accept returns, the thread
    // sees the flag and the join can finish.
    wake.connect({net::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::string body_;
  std::atomic<bool> stopping_{false};
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// A plain GET through the HTTP converter on 127.0.0.1:8581; the whole answer.
std::string get_through_converter(std::uint16_t target_port) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), vpn_manager::kHttpPort}, ec);
  if (ec) return "connect: " + ec.message();
  timeval limit{10, 0};  // a converter that never answers must not hang the test
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The request line carries the full URL, the form a client uses towards an HTTP proxy, so the
  // converter learns the target from it.
  std::string request =
      fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n", target_port);
  net::write(s, net::buffer(request), ec);
  std::string answer;
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    std::size_t n = s.read_some(net::buffer(buf), ec);
    // Appended before the error check, so nothing read is lost. With "Connection: close" the end
    // of the stream is the normal way out of this loop.
    answer.append(buf, n);
    if (ec) break;
  }
  return answer;
}

// Checks that traffic really flows after a reconnect. A disconnect leaves the converter running,
// so the one from the first connect has to carry requests to the second core.
TEST(ConnectionCommands, ConnectDisconnectConnectKeepsTheFirstConverterCarryingTraffic) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  SKIP_WHILE_HELD(vpn_manager::kHttpPort);
  TempDir dir;
  Registry registry(false, dir.path());
  registry.set({{"ProxyEnable", RegistryValue::dword(0)}});
  Client client(registry, CORE_RESOURCE_DIR);  // the real core and the real converter
  Runtime runtime;
  BridgeHarness bridge(runtime.executor(), client.services);
  TinyHttpServer site("through the new core");
  // Global mode: the request goes through the tunnel to a test node, which relays to loopback.
  tirnel::testing::Subprocess node({TEST_NODE_BINARY, "--listen", "127.0.0.1:0", "--protocol", "tcp", "--token", kTunnelToken});
  ASSERT_TRUE(node.waitForOutput("\n")) << node.err();
  // The node prints the port it was given, and stoi stops at the line end, so "40123\n" becomes
  // "40123".
  const std::string node_port = std::to_string(std::stoi(node.out()));
  console::CapturedLines lines;
  auto first = bridge.call("vpn_connect", connect_args("smart2", "127.0.0.1", node_port));
  ASSERT_TRUE(first.ok) << first;
  EXPECT_TRUE(http_proxy::http_proxy_serving());
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
  EXPECT_TRUE(lines.err().empty());
  auto second = bridge.call("vpn_connect", connect_args("smart2", "127.0.0.1", node_port));
  ASSERT_TRUE(second.ok) << second;
  EXPECT_NE(first.text, second.text);
  auto err = lines.err();
  // The second launch cannot bind the port that the first converter still holds and prints one
  // error. A converter of this process serves the port all the same, so the connect goes on to set
  // the system proxy.
  ASSERT_EQ(err.size(), 1u) << fmt::format("{}", fmt::join(err, "\n"));
  // rfind with start position 0 can match only at the front, so this tests the prefix and leaves
  // the system's own error text open.
  EXPECT_EQ(err[0].rfind("启动HTTP代理转换器失败: ", 0), 0u) << err[0];
  EXPECT_EQ(lines.out().back(), "VPN已连接并设置系统代理: 127.0.0.1:8581");
  EXPECT_EQ(registry.get().at("ProxyServer"), RegistryValue::sz(kOurServer));
  std::string answer = get_through_converter(site.port());
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("through the new core"), std::string::npos) << answer;
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
  EXPECT_EQ(cores_alive(), 0);
}

// If the proxy were set here, the user's traffic would go to whatever program holds the port. The
// connect must resolve, leave the registry alone and print the address for manual setup.
TEST(ConnectionCommands, AForeignListenerOnTheConverterPortGetsNoSystemProxy) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  net::io_context io;
  net::ip::tcp::acceptor foreign(io);
  boost::system::error_code ec;
  foreign.open(net::ip::tcp::v4(), ec);
  // Earlier tests leave connections on the port in TIME_WAIT; they must not stop this listener.
  foreign.set_option(net::socket_base::reuse_address(true), ec);
  foreign.bind({net::ip::make_address("127.0.0.1"), vpn_manager::kHttpPort}, ec);
  // Another program holding the port already is just as foreign.
  if (!ec) foreign.listen(net::socket_base::max_listen_connections, ec);
  ASSERT_TRUE(!ec || ec == boost::asio::error::address_in_use) << ec.message();
  TempDir dir;
  Registry registry(false, dir.path());
  registry.set({{"ProxyEnable", RegistryValue::dword(0)}, {"ProxyServer", RegistryValue::sz("user.proxy:3128")}});
  Client client(registry);  // the real converter, which cannot bind
  Runtime runtime;
  BridgeHarness bridge(runtime.executor(), client.services);
  console::CapturedLines lines;
  auto id = bridge.call("vpn_connect", connect_args());
  ASSERT_TRUE(id.ok) << id;
  auto err = lines.err();
  // Two errors are expected: the converter that could not bind, then the proxy step refused
  // because the port is not served by this process.
  ASSERT_EQ(err.size(), 2u) << fmt::format("{}", fmt::join(err, "\n"));
  EXPECT_EQ(err[0].rfind("启动HTTP代理转换器失败: ", 0), 0u) << err[0];
  EXPECT_EQ(err[1], "设置系统代理失败: 127.0.0.1:8581 不是本程序的HTTP代理转换器");
  EXPECT_EQ(lines.out().back(), "VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:8581");
  EXPECT_EQ(registry.get(), (Values{{"ProxyEnable", RegistryValue::dword(0)},
                                    {"ProxyServer", RegistryValue::sz("user.proxy:3128")}}));
  // line[0] is the program and line[1] the verb, so this shows that the connect wrote nothing to
  // the registry, not even a value that was later put back.
  for (auto& c : registry.runner()->calls()) EXPECT_NE(c.line[1], "add") << fmt::format("{}", fmt::join(c.line, " "));
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
}

// --- Overlap ---------------------------------------------------------------------------------------

// Waits until the stand-in core has recorded itself (the connect is then in its 500 ms pause).
bool wait_for_file(const fs::path& path) {
  // Polls every 10 ms for up to about 4 seconds. The file tells the test that the core has
  // started, so what it sends next arrives in the middle of the connect.
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The function runs while the connect still holds the connection lock, and returns only when its
// teardown is complete.
struct OverlapCase {
  const char* name;
  std::function<void(BridgeHarness&, Client&)> during_connect;
};

// Without the lock, a teardown could stop the core first and the connect then aim the system proxy
// at it. Each kind of teardown must leave no core, no config file and the user's own server in
// place.
TEST(ConnectionCommands, TeardownsDuringAConnectEndAsIfTheyRanAfterIt) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  const std::vector<OverlapCase> cases = {
      {"disconnect", [](BridgeHarness& b, Client&) { EXPECT_EQ(b.call("vpn_disconnect"), resolved("已断开连接")); }},
      {"exit cleanup twice",
       [](BridgeHarness& b, Client&) {
         // Both cleanups are sent before either is waited for, so they queue behind the connect
         // together. The second finds no core and still resolves in the same way.
         int one = b.send("cleanup_on_exit"), two = b.send("cleanup_on_exit");
         EXPECT_EQ(b.wait(one), resolved("清理完成"));
         EXPECT_EQ(b.wait(two), resolved("清理完成"));
       }},
      {"window close",
       [](BridgeHarness&, Client& c) {
         shell::ConnectionTeardown teardown(c.control);
         std::ostringstream out, err;
         shell::on_close_requested(teardown, out, err);
         // This text shows that the close found the core running, so it did not skip the
         // disconnect while the connect was under way.
         EXPECT_NE(out.str().find("VPN is connected, disconnecting..."), std::string::npos) << out.str();
         EXPECT_EQ(err.str(), "");
       }},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv record("TIRNEL_FAKE_CORE_RECORD", (dir.path() / "core.json").string());
    Registry registry(false, dir.path());
    registry.set({{"ProxyEnable", RegistryValue::dword(1)}, {"ProxyServer", RegistryValue::sz("user.proxy:3128")}});
    Client client(registry, FAKE_CORE_RESOURCE_DIR, &converter_of_ours);
    BridgeHarness bridge(runtime.executor(), client.services);
    console::CapturedLines lines;
    int connect = bridge.send("vpn_connect", connect_args());
    // Sending the teardown before this point could let it take the lock first, and the connect
    // would then run after it.
    ASSERT_TRUE(wait_for_file(dir.path() / "core.json"));
    c.during_connect(bridge, client);
    auto id = bridge.wait(connect);
    ASSERT_TRUE(id && id->ok) << (id ? id->text : "never settled");
    // The teardown waited for the whole connect, proxy step included, then undid all of it.
    EXPECT_TRUE(in_order(lines.out(), {"VPN已连接并设置系统代理: 127.0.0.1:8581", "VPN连接已断开"}));
    EXPECT_EQ(bridge.call("vpn_status"), resolved(status_json(false, std::nullopt)));
    EXPECT_EQ(cores_alive(), 0);
    // The user's server is back, while ProxyEnable goes from 1 to 0 because a teardown always
    // leaves the proxy off.
    EXPECT_EQ(registry.get(), (Values{{"ProxyEnable", RegistryValue::dword(0)},
                                      {"ProxyServer", RegistryValue::sz("user.proxy:3128")}}));
    EXPECT_TRUE(client.config_files().empty());
  }
}

// Without the lock, two connects could both see no running core and start one each, and the first
// would be left without an owner.
TEST(ConnectionCommands, TwoConnectsAtOnceLeaveOneCoreAndADisconnectEndsIt) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  TempDir dir;
  Registry registry(false, dir.path());
  registry.set({{"ProxyEnable", RegistryValue::dword(0)}});
  Client client(registry, FAKE_CORE_RESOURCE_DIR, &converter_of_ours);
  Runtime runtime;
  BridgeHarness bridge(runtime.executor(), client.services);
  console::CapturedLines lines;
  int one = bridge.send("vpn_connect", connect_args()), two = bridge.send("vpn_connect", connect_args("smart2"));
  auto a = bridge.wait(one), b = bridge.wait(two);
  ASSERT_TRUE(a && b);
  // The second waits for the first and then finds its core running.
  EXPECT_EQ(a->ok + b->ok, 1) << *a << " / " << *b;
  Settled refused = a->ok ? *b : *a;
  EXPECT_EQ(refused, rejected("已有活跃连接"));
  const std::string id = a->ok ? a->text : b->text;
  EXPECT_EQ(bridge.call("vpn_status"), resolved(status_json(true, id)));
  EXPECT_EQ(cores_alive(), 1);
  EXPECT_EQ(registry.get().at("ProxyServer"), RegistryValue::sz(kOurServer));
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
  EXPECT_EQ(cores_alive(), 0);
  // ProxyServer was absent before the connect, so restoring means deleting it, not writing an
  // empty text.
  EXPECT_EQ(registry.get().count("ProxyServer"), 0u);
  EXPECT_EQ(registry.get().at("ProxyEnable"), RegistryValue::dword(0));
}

// --- A core that died on its own -------------------------------------------------------------------

TEST(ConnectionCommands, ExitAndWindowCloseCleanupsRemoveTheFileOfACoreThatDied) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  for (bool window_close : {false, true}) {
    SCOPED_TRACE(window_close ? "window close" : "exit cleanup");
    TempDir dir;
    ScopedEnv record("TIRNEL_FAKE_CORE_RECORD", (dir.path() / "core.json").string());
    Registry registry(false, dir.path());
    registry.set({{"ProxyEnable", RegistryValue::dword(0)}});
    Client client(registry, FAKE_CORE_RESOURCE_DIR, &converter_of_ours);
    Runtime runtime;
    BridgeHarness bridge(runtime.executor(), client.services);
    auto id = bridge.call("vpn_connect", connect_args());
    ASSERT_TRUE(id.ok) << id;
    // Makes sure there is a file to remove; otherwise the check for an empty directory at the end
    // would prove nothing.
    ASSERT_EQ(client.config_files().size(), 1u);
    std::ifstream in(dir.path() / "core.json");
    // The pid comes from the core's own record, and the kill goes around the manager, so the
    // manager has to discover the death by itself.
    int pid = Json::parse(in).at("pid").get<int>();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The end of the process is not seen at once, so this waits up to about 2 seconds. A cleanup
    // started earlier could take the branch for a running core.
    for (int i = 0; i < 200 && client.vpn.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A dead core reads as not connected but keeps its id until a cleanup has run.
    EXPECT_EQ(bridge.call("vpn_status"), resolved(status_json(false, id.text)));

    console::CapturedLines lines;
    if (window_close) {
      shell::ConnectionTeardown teardown(client.control);
      std::ostringstream out, err;
      shell::on_close_requested(teardown, out, err);
      EXPECT_NE(out.str().find("VPN not connected, skipping VPN disconnect"), std::string::npos);
    } else {
      EXPECT_EQ(bridge.call("cleanup_on_exit"), resolved("清理完成"));
    }
    EXPECT_TRUE(client.config_files().empty());
    // The line announces that a core is being stopped, and here there is none left.
    for (auto& l : lines.out()) EXPECT_NE(l, "正在关闭tovan进程...");
    EXPECT_EQ(registry.get().count("ProxyServer"), 0u);
    EXPECT_EQ(registry.get().at("ProxyEnable"), RegistryValue::dword(0));
  }
}

// The page must be able to ask for the state while a connect is still running, so neither status
// command may queue behind it.
TEST(ConnectionCommands, StatusCommandsDoNotWaitForTheConnectionLock) {
  SKIP_WHILE_HELD(vpn_manager::kSocksPort);
  TempDir dir;
  ScopedEnv record("TIRNEL_FAKE_CORE_RECORD", (dir.path() / "core.json").string());
  Registry registry(false, dir.path());
  registry.set({{"ProxyEnable", RegistryValue::dword(1)}});
  Client client(registry, FAKE_CORE_RESOURCE_DIR, &converter_of_ours);
  Runtime runtime;
  BridgeHarness bridge(runtime.executor(), client.services);
  int connect = bridge.send("vpn_connect", connect_args());
  ASSERT_TRUE(wait_for_file(dir.path() / "core.json"));
  // The connect holds the lock through its 500 ms pause; both answer meanwhile.
  auto status = bridge.call("vpn_status");
  EXPECT_TRUE(status.ok);
  // The core process is already up during the pause, so the status says connected before the
  // connect itself has resolved.
  EXPECT_NE(status.text.find("\"connected\":true"), std::string::npos) << status.text;
  // The proxy step has not run yet, so the user's enabled flag shows without a server. The same
  // query after the connect shows ours.
  EXPECT_EQ(bridge.call("check_proxy_status"), resolved("代理启用: true\n代理服务器: 未设置"));
  // A limit of 0 only looks. No answer yet proves that both status calls were served while the
  // connect still held the lock.
  EXPECT_FALSE(bridge.wait(connect, std::chrono::milliseconds(0)).has_value());
  // Waits for the same call again, now with the full limit; the earlier look took nothing away.
  ASSERT_TRUE(bridge.wait(connect).value_or(rejected("")).ok);
  EXPECT_EQ(bridge.call("check_proxy_status"), resolved("代理启用: true\n代理服务器: 127.0.0.1:8581"));
  EXPECT_EQ(bridge.call("vpn_disconnect"), resolved("已断开连接"));
}

}  // namespace
}  // namespace tirnel::commands
