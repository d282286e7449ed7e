#include "proxy_manager/proxy_manager.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/registry_query.hpp"
#include "platform/registry_store.hpp"
#include "test_util.hpp"

namespace tirnel::proxy_manager {
namespace {

using namespace std::chrono_literals;
using platform::CommandOutput;
using platform::RegistryStore;
using platform::RegistryValue;
using Args = std::vector<std::string>;

const std::string kKey(platform::kInternetSettingsKey);
// Written out again because the manager's copy is private to its source file. An edit on one side
// alone fails the tests that compare command lines.
const std::string kScript =
    "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
    "Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}";
const std::string kBypass(kBypassList);

// Runs one awaitable to completion and returns its result, so tests can be written as plain calls.
// An exception from the coroutine is rethrown in the completion handler and comes out of run_for
// into the test.
template <class T>
T run(net::awaitable<T> op) {
  net::io_context io;
  std::optional<T> result;
  net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  // Returns as soon as no work is left, so 30 seconds is a limit for a hang and not a delay. An
  // operation with one refresh takes a little over the 100 ms of its timer.
  io.run_for(30s);
  // Reached with an empty result when the time ran out before the handler was called.
  if (!result) throw std::runtime_error("operation did not finish in time");
  return std::move(*result);
}

struct Lines {
  std::vector<std::string> out, err;
  // The callbacks hold this object's address, so it must stay in place and outlive the manager
  // that prints through them.
  Console console() {
    return {[this](std::string_view l) { out.emplace_back(l); }, [this](std::string_view l) { err.emplace_back(l); }};
  }
  bool has(const std::string& l) const { return std::find(out.begin(), out.end(), l) != out.end(); }
};

// Records every run and answers like reg, rundll32.exe and powershell.exe on an in-memory key,
// unless a rule says otherwise for the n-th run whose command line contains a text.
class FakeRunner final : public platform::CommandRunner {
 public:
  struct Call {
    std::string program;
    Args args;
    std::uint32_t flags;
  };
  // Matched as a substring of the program and its arguments joined by spaces. "/v ProxyServer"
  // therefore hits reads and writes alike, while "add <key> /v ProxyServer" hits only the write.
  struct Rule {
    std::string contains;
    int skip = 0;  // matching runs let through before the one the rule answers
    Result<CommandOutput> outcome;
    bool always = false;  // answers every matching run from then on
  };

  // Public so that tests can seed the registry and look at it directly. A missing name stands for
  // an absent value.
  std::map<std::string, RegistryValue> values;
  std::vector<Call> calls;
  std::vector<Rule> rules;

  Result<CommandOutput> run(const std::string& program, const Args& args, std::uint32_t flags) override {
    calls.push_back({program, args, flags});
    std::string line = program;
    for (auto& a : args) line += " " + a;
    for (auto& r : rules)
      if (line.find(r.contains) != std::string::npos && (r.skip-- == 0 || (r.always && r.skip < 0))) return r.outcome;
    if (program != "reg") return CommandOutput{0, "", ""};
    if (args.size() == 2) {  // the whole key
      std::string out = "\r\n" + kKey + "\r\n";
      for (const auto& [name, v] : values)
        out += v.type == RegistryValue::Type::kDword ? fmt::format("    {}    REG_DWORD    0x{:x}\r\n", name, v.number)
                                                     : fmt::format("    {}    REG_SZ    {}\r\n", name, v.text);
      return CommandOutput{0, out + "\r\n", ""};
    }
    const std::string& name = args.at(3);
    if (args[0] == "query") {
      auto it = values.find(name);
      if (it == values.end()) return CommandOutput{1, "", "ERROR: not found\r\n"};
      const auto& v = it->second;
      std::string data = v.type == RegistryValue::Type::kDword ? fmt::format("0x{:x}", v.number) : v.text;
      const char* type = v.type == RegistryValue::Type::kDword ? "REG_DWORD" : "REG_SZ";
      return CommandOutput{0, fmt::format("\r\n{}\r\n    {}    {}    {}\r\n\r\n", kKey, name, type, data), ""};
    }
    if (args[0] == "add") {
      values[name] = args[5] == "REG_DWORD" ? RegistryValue::dword(std::stoul(args[7])) : RegistryValue::sz(args[7]);
      return CommandOutput{0, "ok", ""};
    }
    if (values.erase(name) == 0) return CommandOutput{1, "", "ERROR: not found\r\n"};
    return CommandOutput{0, "ok", ""};
  }

  // Puts the program in front of its arguments, so one comparison covers the whole sequence,
  // including its order and any extra run.
  std::vector<Args> command_lines() const {
    std::vector<Args> out;
    for (auto& c : calls) {
      Args line{c.program};
      line.insert(line.end(), c.args.begin(), c.args.end());
      out.push_back(line);
    }
    return out;
  }
};

// These helpers mirror the manager's argument lists with the program name added in front, which is
// the form command_lines() returns.
Args query(const std::string& name) { return {"reg", "query", kKey, "/v", name}; }
Args add_sz(const std::string& name, const std::string& data) { return {"reg", "add", kKey, "/v", name, "/t", "REG_SZ", "/d", data, "/f"}; }
Args add_dword(const std::string& name, const std::string& data) {
  return {"reg", "add", kKey, "/v", name, "/t", "REG_DWORD", "/d", data, "/f"};
}
Args del(const std::string& name) { return {"reg", "delete", kKey, "/v", name, "/f"}; }
const std::vector<Args> kRefresh = {{"rundll32.exe", "wininet.dll,InternetSetOption"},
                                    {"rundll32.exe", "wininet.dll,InternetSetOptionW", "0", "37", "0", "0"},
                                    {"powershell.exe", "-Command", kScript}};
// Takes the list by value and extends that copy, so callers can pass a braced list holding just
// the steps before the refresh.
std::vector<Args> with_refresh(std::vector<Args> lines) {
  lines.insert(lines.end(), kRefresh.begin(), kRefresh.end());
  return lines;
}

// The members are initialised in declaration order. manager_ comes last because it takes the
// runner and callbacks that point into lines_.
class ProxyManagerFake : public ::testing::Test {
 protected:
  ProxyManagerFake() : runner_(std::make_shared<FakeRunner>()), manager_({runner_, lines_.console()}) {}
  // Both texts differ from the program's own values, so a save takes them as the user's.
  void user_proxy_on() {
    runner_->values = {{"ProxyEnable", RegistryValue::dword(1)},
                       {"ProxyServer", RegistryValue::sz("user.proxy:3128")},
                       {"ProxyOverride", RegistryValue::sz("*.corp;<local>")}};
  }
  std::shared_ptr<FakeRunner> runner_;
  Lines lines_;
  ProxyManager manager_;
};

TEST_F(ProxyManagerFake, SetRunsTheExactCommandsHiddenAndSavesWhatItFound) {
  user_proxy_on();
  ASSERT_TRUE(run(manager_.set_system_proxy({})));
  EXPECT_EQ(runner_->command_lines(),
            with_refresh({query("ProxyEnable"), query("ProxyServer"), query("ProxyOverride"),
                          add_sz("ProxyServer", "127.0.0.1:8581"), add_dword("ProxyEnable", "1"),
                          add_sz("ProxyOverride", kBypass)}));
  // Covers the refresh tools as well as reg, since calls holds every run.
  for (auto& c : runner_->calls) EXPECT_EQ(c.flags, platform::kCreateNoWindow);
  EXPECT_EQ(manager_.saved_settings(), (SavedProxySettings{"user.proxy:3128", "*.corp;<local>", true}));
  EXPECT_EQ(lines_.out, std::vector<std::string>{"Windows系统代理已设置为: 127.0.0.1:8581"});
  // Pins the length of the list. The command check above builds its expectation from the same
  // constant and would not notice an edit to it.
  EXPECT_EQ(kBypass.size(), 182u);
}

TEST_F(ProxyManagerFake, RestoreAndDisableRunTheExactCommands) {
  user_proxy_on();
  ASSERT_TRUE(run(manager_.set_system_proxy({})));
  // Drops the runs of the set call, so the comparison below sees the restore alone.
  runner_->calls.clear();
  ASSERT_TRUE(run(manager_.restore_system_proxy()));
  EXPECT_EQ(runner_->command_lines(),
            with_refresh({add_dword("ProxyEnable", "1"), add_sz("ProxyServer", "user.proxy:3128"),
                          add_sz("ProxyOverride", "*.corp;<local>")}));

  // Saved as absent: deleted on restore.
  ProxyManager fresh({runner_, lines_.console()});
  // With no server or override to find, the save records both as absent, and the restore answers
  // with deletes instead of writing empty texts.
  runner_->values = {{"ProxyEnable", RegistryValue::dword(0)}};
  ASSERT_TRUE(run(fresh.set_system_proxy({})));
  runner_->calls.clear();
  ASSERT_TRUE(run(fresh.restore_system_proxy()));
  EXPECT_EQ(runner_->command_lines(), with_refresh({add_dword("ProxyEnable", "0"), del("ProxyServer"), del("ProxyOverride")}));

  // Nothing saved: off, and only our own values are cleared.
  ProxyManager empty({runner_, lines_.console()});
  // The server equals the program's own and is deleted. The override does not, so the expected
  // commands show it being read with no delete after it.
  runner_->values = {{"ProxyEnable", RegistryValue::dword(1)},
                     {"ProxyServer", RegistryValue::sz("127.0.0.1:8581")},
                     {"ProxyOverride", RegistryValue::sz("user;list")}};
  runner_->calls.clear();
  ASSERT_TRUE(run(empty.restore_system_proxy()));
  EXPECT_EQ(runner_->command_lines(), with_refresh({add_dword("ProxyEnable", "0"), query("ProxyServer"), del("ProxyServer"),
                                                    query("ProxyOverride")}));
}

TEST_F(ProxyManagerFake, AMissingProxyEnableIsRecordedAsAbsentAndDeletedOnRestore) {
  runner_->values = {{"ProxyServer", RegistryValue::sz("user.proxy:3128")}};
  ASSERT_TRUE(run(manager_.set_system_proxy({})));
  EXPECT_EQ(runner_->command_lines(),
            with_refresh({query("ProxyEnable"), {"reg", "query", kKey}, query("ProxyServer"), query("ProxyOverride"),
                          add_sz("ProxyServer", "127.0.0.1:8581"), add_dword("ProxyEnable", "1"),
                          add_sz("ProxyOverride", kBypass)}));
  EXPECT_EQ(manager_.saved_settings(), (SavedProxySettings{"user.proxy:3128", std::nullopt, false, true}));
  runner_->calls.clear();
  ASSERT_TRUE(run(manager_.restore_system_proxy()));
  EXPECT_EQ(runner_->command_lines(),
            with_refresh({del("ProxyEnable"), add_sz("ProxyServer", "user.proxy:3128"), del("ProxyOverride")}));
  EXPECT_EQ(runner_->values, (std::map<std::string, RegistryValue>{{"ProxyServer", RegistryValue::sz("user.proxy:3128")}}));
}

TEST_F(ProxyManagerFake, EveryFailureText) {
  const Result<CommandOutput> no_start = fail("boom");
  const Result<CommandOutput> exit1 = CommandOutput{1, "", "ERROR"};
  const Result<CommandOutput> no_line = CommandOutput{0, "\r\nHKEY_CURRENT_USER\\...\r\n    ProxyEnable    REG_DWORD\r\n", ""};
  using Op = std::function<net::awaitable<Result<>>(ProxyManager&)>;
  Op set = [](ProxyManager& m) { return m.set_system_proxy({}); };
  Op restore = [](ProxyManager& m) { return m.restore_system_proxy(); };
  Op cleanup = [](ProxyManager& m) { return m.cleanup_system_proxy(); };
  struct Case {
    const char* what;
    bool saved;  // a set_system_proxy ran first
    Op op;
    FakeRunner::Rule rule;
    std::string want;  // "" for success
  } cases[] = {
      {"enable query cannot start", false, set, {"query", 0, no_start}, "查询注册表失败: boom"},
      {"enable query exits 1", false, set, {"query", 0, exit1}, "注册表查询失败"},
      {"enable query has no data", false, set, {"query", 0, no_line}, "未找到注册表值"},
      {"server query fails", false, set, {"/v ProxyServer", 0, exit1}, ""},
      {"server write cannot start", false, set, {"add " + kKey + " /v ProxyServer", 0, no_start}, "设置代理服务器失败: boom"},
      {"server write exits 1", false, set, {"add " + kKey + " /v ProxyServer", 0, exit1}, "设置Windows代理服务器失败"},
      {"enable write cannot start", false, set, {"add " + kKey + " /v ProxyEnable", 0, no_start}, "启用代理失败: boom"},
      {"enable write exits 1", false, set, {"add " + kKey + " /v ProxyEnable", 0, exit1}, "启用Windows代理失败"},
      {"override write ignored", false, set, {"add " + kKey + " /v ProxyOverride", 0, no_start}, ""},
      {"refresh ignored", false, set, {"rundll32.exe", 0, no_start}, ""},
      {"restore enable cannot start", true, restore, {"add " + kKey + " /v ProxyEnable", 0, no_start}, "恢复代理启用状态失败: boom"},
      {"restore enable exits 1", true, restore, {"add " + kKey + " /v ProxyEnable", 0, exit1}, "恢复Windows代理启用状态失败"},
      {"restore server cannot start", true, restore, {"add " + kKey + " /v ProxyServer", 0, no_start}, "恢复代理服务器失败: boom"},
      {"restore server exits 1", true, restore, {"add " + kKey + " /v ProxyServer", 0, exit1}, "恢复Windows代理服务器失败"},
      {"restore override cannot start", true, restore, {"add " + kKey + " /v ProxyOverride", 0, no_start}, "恢复代理例外列表失败: boom"},
      {"restore override exits 1", true, restore, {"add " + kKey + " /v ProxyOverride", 0, exit1}, "恢复Windows代理例外列表失败"},
      {"disable cannot start", false, restore, {"add " + kKey + " /v ProxyEnable", 0, no_start}, "禁用代理失败: boom"},
      {"disable exits 1", false, restore, {"add " + kKey + " /v ProxyEnable", 0, exit1}, "禁用Windows代理失败"},
      {"disable's own-value reads ignored", false, restore, {"/v ProxyServer", 0, no_start}, ""},
      {"forced off cannot start", true, cleanup, {"add " + kKey + " /v ProxyEnable", 1, no_start}, "强制禁用代理失败: boom"},
      {"forced off exits 1", true, cleanup, {"add " + kKey + " /v ProxyEnable", 1, exit1}, "强制禁用代理失败"},
      {"verify query fails: taken as off", true, cleanup, {"query", 0, exit1}, ""},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    runner->values = {{"ProxyEnable", RegistryValue::dword(1)},
                      {"ProxyServer", RegistryValue::sz("user:1")},
                      {"ProxyOverride", RegistryValue::sz("user;list")}};
    Lines lines;
    ProxyManager m({runner, lines.console()});
    if (c.saved) {
      ASSERT_TRUE(run(m.set_system_proxy({}))) << c.what;
    }
    runner->rules.push_back(c.rule);
    auto r = run(c.op(m));
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.what;
  }
}

TEST_F(ProxyManagerFake, AFailedEnableReadSavesAndWritesNothing) {
  user_proxy_on();
  runner_->rules.push_back({"/v ProxyEnable", 0, CommandOutput{1, "", ""}});
  ASSERT_FALSE(run(manager_.set_system_proxy({})));
  EXPECT_FALSE(manager_.saved_settings());
  // The whole key is read only to tell a failed read from a value that is not there.
  EXPECT_EQ(runner_->command_lines(), (std::vector<Args>{query("ProxyEnable"), {"reg", "query", kKey}}));
}

TEST_F(ProxyManagerFake, AFailedEnableWriteKeepsTheNewServerAndTheRecordOfBefore) {
  user_proxy_on();
  // The rule answers in place of the map, so ProxyEnable keeps the user's 1, while the server
  // write before it has gone through.
  runner_->rules.push_back({"add " + kKey + " /v ProxyEnable", 0, CommandOutput{1, "", ""}});
  ASSERT_FALSE(run(manager_.set_system_proxy({})));
  EXPECT_EQ(runner_->values["ProxyServer"], RegistryValue::sz("127.0.0.1:8581"));
  EXPECT_EQ(runner_->values["ProxyEnable"], RegistryValue::dword(1));
  EXPECT_EQ(manager_.saved_settings(), (SavedProxySettings{"user.proxy:3128", "*.corp;<local>", true}));
  // The success line is printed after all the writes, so a failed one must leave the console
  // silent.
  EXPECT_TRUE(lines_.out.empty());
}

TEST_F(ProxyManagerFake, ASecondSaveOverOurOwnValuesKeepsTheUsersRecord) {
  user_proxy_on();
  ASSERT_TRUE(run(manager_.set_system_proxy({})));
  ASSERT_TRUE(run(manager_.set_system_proxy({})));  // the core died; the user connects again
  EXPECT_EQ(manager_.saved_settings(), (SavedProxySettings{"user.proxy:3128", "*.corp;<local>", true}));
  // Once the user's own settings are back, a new save records them afresh.
  ASSERT_TRUE(run(manager_.cleanup_system_proxy()));
  // Cleanup has emptied the record and the server found is not ours, so the next save takes this
  // new text.
  runner_->values["ProxyServer"] = RegistryValue::sz("other.proxy:8080");
  ASSERT_TRUE(run(manager_.set_system_proxy({})));
  EXPECT_EQ(manager_.saved_settings()->proxy_server, "other.proxy:8080");

  // A fresh manager finding our values (an earlier run ended without its teardown) records
  // them as absent and the proxy as off.
  ProxyManager next_run({runner_, lines_.console()});
  // The call just before left our server and bypass list in the shared runner. next_run has no
  // record of its own, so both are recorded as absent.
  ASSERT_TRUE(run(next_run.set_system_proxy({})));
  EXPECT_EQ(next_run.saved_settings(), (SavedProxySettings{std::nullopt, std::nullopt, false}));
}

// Feeds the query hand-written reg output. Runs of blanks inside the data shrink to one space, a
// matching line without data is passed over for a later one, names are compared with case, and a
// last line needs no line end. The invalid byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8.
TEST_F(ProxyManagerFake, QueryReadsRegsOutputAsSpecified) {
  struct Case {
    std::string out;
    std::string want;  // or the failure text
  } cases[] = {
      {"\r\n" + kKey + "\r\n    ProxyServer    REG_SZ    a    b  c\r\n\r\n", "a b c"},
      {"    ProxyServer    REG_SZ\r\n", "未找到注册表值"},
      {"    ProxyServer    REG_SZ\n    ProxyServer    REG_SZ    second\n", "second"},
      {"    proxyserver    REG_SZ    other case\r\n", "未找到注册表值"},
      {"    ProxyServer    REG_SZ    last line without end", "last line without end"},
      {"    ProxyServer    REG_SZ    bad\xff byte\r\n", "bad\xef\xbf\xbd byte"},
      {"", "未找到注册表值"},
  };
  for (const auto& c : cases) {
    // The whole list is replaced each time, because a rule without always is used up after one
    // answer.
    runner_->rules = {{"query", 0, CommandOutput{0, c.out, ""}}};
    auto r = run(manager_.query_registry_value(kKey, "ProxyServer"));
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.out;
  }
}

TEST_F(ProxyManagerFake, StatusWhenNothingCanBeRead) {
  // Uses always because the status call makes two queries and both have to fail.
  runner_->rules.push_back({"query", 0, fail("boom"), true});
  auto status = run(manager_.check_windows_proxy_status());
  // The call succeeds although nothing could be read; the reasons appear only in the printed
  // lines.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "代理启用: false\n代理服务器: 未设置");
  EXPECT_EQ(lines_.out, (std::vector<std::string>{"=== 检查Windows代理状态 ===", "无法读取ProxyEnable: 查询注册表失败: boom",
                                                  "无法读取ProxyServer: 查询注册表失败: boom", "========================"}));
}

TEST_F(ProxyManagerFake, OwnValuesAreClearedWithTheFlagsTheCallerGives) {
  runner_->values = {{"ProxyServer", RegistryValue::sz("127.0.0.1:8581")}, {"ProxyOverride", RegistryValue::sz(kBypass)}};
  // The flags are 0 here, unlike the default, and must reach both the read and the delete.
  manager_.clear_own_values({OwnValue::kProxyServer}, 0);
  EXPECT_EQ(runner_->command_lines(), (std::vector<Args>{query("ProxyServer"), del("ProxyServer")}));
  for (auto& c : runner_->calls) EXPECT_EQ(c.flags, 0u);
  // The override also holds our own text, but it was not named in the call and so must remain.
  EXPECT_EQ(runner_->values.count("ProxyOverride"), 1u);
}

// The real stand-ins on a temporary store: the user's settings before × the operations.
class ProxyManagerEndState : public ::testing::Test {
 protected:
  ProxyManagerEndState() : store_(dir_.path() / "registry.json") { ::setenv(platform::kRegistryStoreEnv, store_.path().c_str(), 1); }
  ~ProxyManagerEndState() override { ::unsetenv(platform::kRegistryStoreEnv); }
  tirnel::testing::TempDir dir_;
  RegistryStore store_;
};

// A snapshot of the three proxy values, used both to seed the store and to compare it afterwards.
// An empty optional means the value does not exist, which differs from an empty text.
struct Values {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server, override_list;
  bool operator==(const Values&) const = default;
};

// Lets GoogleTest print the fields of a mismatch. It must be in the same namespace as Values to be
// found.
std::ostream& operator<<(std::ostream& os, const Values& v) {
  return os << "{enable " << (v.enable ? std::to_string(*v.enable) : "absent") << ", server " << v.server.value_or("absent")
            << ", override " << v.override_list.value_or("absent") << "}";
}

TEST_F(ProxyManagerEndState, UserSettingsBeforeTimesOperations) {
  const Values on{1, "user.proxy:3128", "*.corp;<local>"};
  const Values off{0, "user.proxy:3128", "*.corp;<local>"};
  const Values absent{0, {}, {}};  // a fresh account: ProxyEnable always exists, the other two need not
  const Values nothing{};
  const Values ours{1, "127.0.0.1:8581", kBypass};  // an earlier run that ended without its teardown
  const Values connected{1, "127.0.0.1:8581", kBypass};
  enum Op { kSet, kSetRestore, kSetCleanup, kTeardownNothingSaved };
  struct Case {
    const char* what;
    Values before;
    Op op;
    Values after;
    std::vector<std::string> lines;  // printed, in order, among others
    std::string fails = "";          // the failure text, when the operation fails
  } cases[] = {
      {"on, set", on, kSet, connected, {"Windows系统代理已设置为: 127.0.0.1:8581"}},
      {"off, set", off, kSet, connected, {}},
      {"absent, set", absent, kSet, connected, {}},
      // A missing ProxyEnable is a proxy that is off: recorded as absent and deleted again.
      {"no ProxyEnable, set", nothing, kSet, connected, {"Windows系统代理已设置为: 127.0.0.1:8581"}},
      {"no ProxyEnable, restore", nothing, kSetRestore, nothing, {"Windows系统代理已恢复到原始状态"}},
      {"no ProxyEnable, cleanup", nothing, kSetCleanup, nothing, {"Windows系统代理已恢复到原始状态", "代理已正确禁用"}},
      {"on, restore", on, kSetRestore, on, {"Windows系统代理已恢复到原始状态"}},
      {"off, restore", off, kSetRestore, off, {"Windows系统代理已恢复到原始状态"}},
      {"absent, restore", absent, kSetRestore, absent, {"Windows系统代理已恢复到原始状态"}},
      {"on, cleanup", on, kSetCleanup, Values{0, "user.proxy:3128", "*.corp;<local>"},
       {"Windows系统代理已恢复到原始状态", "验证Windows代理是否已清理...", "警告: 代理仍然启用，尝试强制禁用...", "已强制禁用代理"}},
      {"off, cleanup", off, kSetCleanup, off, {"Windows系统代理已恢复到原始状态", "验证Windows代理是否已清理...", "代理已正确禁用"}},
      {"absent, cleanup", absent, kSetCleanup, absent, {"代理已正确禁用"}},
      {"on, nothing saved", on, kTeardownNothingSaved, Values{0, "user.proxy:3128", "*.corp;<local>"},
       {"Windows系统代理已禁用并清空配置", "验证Windows代理是否已清理...", "代理已正确禁用"}},
      {"off, nothing saved", off, kTeardownNothingSaved, off, {"Windows系统代理已禁用并清空配置", "代理已正确禁用"}},
      {"absent, nothing saved", absent, kTeardownNothingSaved, absent, {"Windows系统代理已禁用并清空配置"}},
      {"no ProxyEnable, nothing saved", nothing, kTeardownNothingSaved, absent, {"代理已正确禁用"}},
      {"ours left over, nothing saved", ours, kTeardownNothingSaved, absent, {"Windows系统代理已禁用并清空配置"}},
      {"ours left over, cleanup", ours, kSetCleanup, absent, {"Windows系统代理已恢复到原始状态", "代理已正确禁用"}},
      {"ours left over, restore", ours, kSetRestore, absent, {"Windows系统代理已恢复到原始状态"}},
  };
  auto runner = std::make_shared<platform::SystemCommandRunner>(std::vector<std::filesystem::path>{TOOLS_DIR});
  for (const auto& c : cases) {
    std::filesystem::remove(store_.path());
    if (c.before.enable) store_.set("ProxyEnable", RegistryValue::dword(*c.before.enable)).value();
    if (c.before.server) store_.set("ProxyServer", RegistryValue::sz(*c.before.server)).value();
    if (c.before.override_list) store_.set("ProxyOverride", RegistryValue::sz(*c.before.override_list)).value();
    Lines lines;
    ProxyManager m({runner, lines.console()});
    Result<> r;
    if (c.op != kTeardownNothingSaved) r = run(m.set_system_proxy({}));
    if (r && c.op == kSetRestore) r = run(m.restore_system_proxy());
    if (r && (c.op == kSetCleanup || c.op == kTeardownNothingSaved)) r = run(m.cleanup_system_proxy());
    EXPECT_EQ(r ? std::string() : r.error().message(), c.fails) << c.what;
    Values after;
    if (auto v = *store_.get("ProxyEnable")) after.enable = v->number;
    if (auto v = *store_.get("ProxyServer")) after.server = v->text;
    if (auto v = *store_.get("ProxyOverride")) after.override_list = v->text;
    EXPECT_EQ(after, c.after) << c.what;
    auto from = lines.out.begin();
    for (const auto& want : c.lines) {
      from = std::find(from, lines.out.end(), want);
      EXPECT_NE(from, lines.out.end()) << c.what << ": " << want;
    }
    if (!c.fails.empty()) continue;
    EXPECT_EQ(m.saved_settings().has_value(), c.op == kSet || c.op == kSetRestore) << c.what;
    EXPECT_EQ(*store_.get("ProxySettingsPerUser"), RegistryValue::dword(1)) << c.what;
  }
}

// The real tools, with one run answered by a rule instead.
class FailingOnce final : public platform::CommandRunner {
 public:
  FailingOnce(std::shared_ptr<platform::CommandRunner> real, Args fails) : real_(std::move(real)), fails_(std::move(fails)) {}
  Result<CommandOutput> run(const std::string& program, const Args& args, std::uint32_t flags) override {
    Args line{program};
    line.insert(line.end(), args.begin(), args.end());
    if (armed && line == fails_) {
      armed = false;
      return CommandOutput{1, "", "ERROR: Access is denied.\r\n"};
    }
    return real_->run(program, args, flags);
  }
  bool armed = false;

 private:
  std::shared_ptr<platform::CommandRunner> real_;
  Args fails_;
};

TEST_F(ProxyManagerEndState, AFailedBypassListWriteBackFailsAndKeepsTheRecordForALaterTry) {
  store_.set("ProxyEnable", RegistryValue::dword(1)).value();
  store_.set("ProxyServer", RegistryValue::sz("user.proxy:3128")).value();
  store_.set("ProxyOverride", RegistryValue::sz("*.corp;<local>")).value();
  auto real = std::make_shared<platform::SystemCommandRunner>(std::vector<std::filesystem::path>{TOOLS_DIR});
  auto runner = std::make_shared<FailingOnce>(real, add_sz("ProxyOverride", "*.corp;<local>"));
  Lines lines;
  const auto record_file = dir_.path() / "state" / "saved-proxy.json";
  ProxyManager m({runner, lines.console(), record_file});
  ASSERT_TRUE(run(m.set_system_proxy({})));
  const auto record = m.saved_settings();
  EXPECT_EQ(read_record(record_file).value(), record);

  runner->armed = true;
  auto r = run(m.cleanup_system_proxy());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "恢复Windows代理例外列表失败");
  EXPECT_FALSE(lines.has("Windows系统代理已恢复到原始状态"));
  EXPECT_EQ(m.saved_settings(), record);
  EXPECT_EQ(*store_.get("ProxyOverride"), RegistryValue::sz(kBypass));
  EXPECT_EQ(read_record(record_file).value(), record);

  // A connect before that teardown finds our bypass list beside the user's server: the record of
  // before stays the user's.
  ASSERT_TRUE(run(m.set_system_proxy({})));
  EXPECT_EQ(m.saved_settings(), record);
  EXPECT_EQ(read_record(record_file).value(), record);

  // A run that never held the record finds it on disk.
  ProxyManager next_run({runner, lines.console(), record_file});
  ASSERT_TRUE(run(next_run.set_system_proxy({})));
  EXPECT_EQ(next_run.saved_settings(), record);

  // The next teardown writes the user's list back, and the record goes.
  ASSERT_TRUE(run(m.cleanup_system_proxy()));
  EXPECT_EQ(*store_.get("ProxyOverride"), RegistryValue::sz("*.corp;<local>"));
  EXPECT_EQ(*store_.get("ProxyServer"), RegistryValue::sz("user.proxy:3128"));
  EXPECT_FALSE(m.saved_settings());
  EXPECT_FALSE(std::filesystem::exists(record_file));
}

TEST_F(ProxyManagerEndState, TheRecordOnDiskIsTheUsersOwnAndReplacedWhole) {
  store_.set("ProxyEnable", RegistryValue::dword(1)).value();
  store_.set("ProxyServer", RegistryValue::sz("user.proxy:3128")).value();
  const auto state = dir_.path() / "state";
  const auto record_file = state / "saved-proxy.json";
  auto runner = std::make_shared<platform::SystemCommandRunner>(std::vector<std::filesystem::path>{TOOLS_DIR});
  Lines lines;
  ProxyManager m({runner, lines.console(), record_file});
  ASSERT_TRUE(run(m.set_system_proxy({})));
  struct stat st {};
  ASSERT_EQ(::stat(record_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_record(record_file).value(), (SavedProxySettings{"user.proxy:3128", std::nullopt, true}));
  // Nothing but the record itself is left beside it.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(state)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"saved-proxy.json"});
}

// A run that ended without its teardown, then a fresh manager's start-up healing: what the store
// and the record held × whether a converter serves our port.
TEST_F(ProxyManagerEndState, StartUpHealsWhatAnUncleanEndLeft) {
  const Values user{1, "user.proxy:3128", "*.corp;<local>"};
  const Values ours{1, "127.0.0.1:8581", kBypass};
  const Values half{0, "user.proxy:3128", kBypass};  // a write-back that stopped at the bypass list
  const Values off{0, {}, {}};
  const SavedProxySettings user_record{"user.proxy:3128", "*.corp;<local>", true};
  const SavedProxySettings no_enable_record{std::nullopt, std::nullopt, false, true};
  enum Record { kNone, kUser, kNoEnable, kCorrupt };
  struct Case {
    const char* what;
    Values before;
    Record record;
    bool serving;
    Values after;
    std::string line;  // "" for none
    bool record_left;
  } cases[] = {
      {"ours, record", ours, kUser, false, user, "上次运行未能还原系统代理，已恢复为之前的设置", false},
      {"ours, no record", ours, kNone, false, off, "上次运行未能还原系统代理，已关闭代理并清除本程序的设置", false},
      {"ours, corrupt record", ours, kCorrupt, false, off, "上次运行未能还原系统代理，已关闭代理并清除本程序的设置", false},
      {"ours, record of no ProxyEnable", ours, kNoEnable, false, Values{}, "上次运行未能还原系统代理，已恢复为之前的设置", false},
      {"only our bypass list left, record", half, kUser, false, user, "上次运行未能还原系统代理，已恢复为之前的设置", false},
      {"ours, a converter serves", ours, kUser, true, ours, "", true},
      {"the user's own, stale record", user, kUser, false, user, "", false},
      {"the user's own, no record", user, kNone, false, user, "", false},
  };
  auto runner = std::make_shared<platform::SystemCommandRunner>(std::vector<std::filesystem::path>{TOOLS_DIR});
  const auto record_file = dir_.path() / "saved-proxy.json";
  for (const auto& c : cases) {
    std::filesystem::remove(store_.path());
    std::filesystem::remove(record_file);
    if (c.before.enable) store_.set("ProxyEnable", RegistryValue::dword(*c.before.enable)).value();
    if (c.before.server) store_.set("ProxyServer", RegistryValue::sz(*c.before.server)).value();
    if (c.before.override_list) store_.set("ProxyOverride", RegistryValue::sz(*c.before.override_list)).value();
    if (c.record == kUser) write_record(record_file, user_record).value();
    if (c.record == kNoEnable) write_record(record_file, no_enable_record).value();
    if (c.record == kCorrupt) std::ofstream(record_file) << "{\"proxy_server\": 12";
    Lines lines;
    ProxyManager m({runner, lines.console(), record_file});
    run([](ProxyManager& m, bool serving) -> net::awaitable<int> {
      co_await m.heal_unclean_end(serving);
      co_return 0;
    }(m, c.serving));
    Values after;
    if (auto v = *store_.get("ProxyEnable")) after.enable = v->number;
    if (auto v = *store_.get("ProxyServer")) after.server = v->text;
    if (auto v = *store_.get("ProxyOverride")) after.override_list = v->text;
    EXPECT_EQ(after, c.after) << c.what;
    EXPECT_EQ(lines.out, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.what;
    EXPECT_TRUE(lines.err.empty()) << c.what;
    EXPECT_EQ(std::filesystem::exists(record_file), c.record_left) << c.what;
    EXPECT_FALSE(m.saved_settings()) << c.what;
  }
}

TEST(ProxyManagerNoReg, StartUpHealingThatCannotReadTheSettingsKeepsTheRecord) {
  tirnel::testing::TempDir empty;
  const auto record_file = empty.path() / "saved-proxy.json";
  write_record(record_file, SavedProxySettings{"user.proxy:3128", std::nullopt, true}).value();
  Lines lines;
  ProxyManager m({std::make_shared<platform::SystemCommandRunner>(std::vector<std::filesystem::path>{empty.path()}),
                  lines.console(), record_file});
  run([](ProxyManager& m) -> net::awaitable<int> {
    co_await m.heal_unclean_end(false);
    co_return 0;
  }(m));
  EXPECT_TRUE(std::filesystem::exists(record_file));
  EXPECT_TRUE(lines.out.empty());
}

TEST(ProxyManagerNoReg, QueryingWithoutRegSaysWhy) {
  tirnel::testing::TempDir empty;
  Lines lines;
  // The runner is given an empty directory to search, so reg cannot start. This covers the path
  // where the system's own error text ends up in the message.
  ProxyManager m({std::make_shared<platform::SystemCommandRunner>(std::vector<std::filesystem::path>{empty.path()}), lines.console()});
  auto r = run(m.query_registry_value(kKey, "ProxyEnable"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "查询注册表失败: No such file or directory");
  // The first step of a set is the ProxyEnable read, so it fails with the same text as the bare
  // query.
  auto set = run(m.set_system_proxy({}));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "查询注册表失败: No such file or directory");
}

}  // namespace
}  // namespace tirnel::proxy_manager
