// The stand-in Windows tools, run as the client runs them, on a temporary store.
#include <stdlib.h>

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/command_runner.hpp"
#include "platform/registry_query.hpp"
#include "platform/registry_store.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace tirnel::platform {
namespace {

using tirnel::testing::TempDir;

// Held as a std::string so that the expected outputs below can be joined with literals using +.
const std::string kKey(kInternetSettingsKey);
constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr const char* kDone = "The operation completed successfully.\r\n";

// Each test gets its own temporary directory and store file. The environment variable leads the
// tools to that file, while store_ opens the same path in this process, so a test can seed a value
// on one side and check it on the other.
class WindowsToolsTest : public ::testing::Test {
 protected:
  WindowsToolsTest() : store_(dir_.path() / "state" / "registry.json"), runner_({TOOLS_DIR}) {
    ::setenv(kRegistryStoreEnv, store_.path().c_str(), 1);
  }
  ~WindowsToolsTest() override { ::unsetenv(kRegistryStoreEnv); }

  // A program that cannot start is recorded as a test failure and answered with exit code -1. No
  // test expects that code, so the checks that follow fail as well instead of reading an empty
  // result.
  CommandOutput run(const std::string& program, std::vector<std::string> args) {
    auto r = runner_.run(program, args, kCreateNoWindow);
    EXPECT_TRUE(r) << program << ": " << r.error().message();
    return r ? *r : CommandOutput{-1, "", ""};
  }

  // Declared first because store_ is built from its path and members are initialised in
  // declaration order. It is also destroyed last.
  TempDir dir_;
  RegistryStore store_;
  SystemCommandRunner runner_;
};

// The steps form one story on one store, so their order matters. The first query fails because
// nothing is stored yet, the add writes 1, and the next query prints it as 0x1. Deleting
// ProxyServer twice gives 0 and then 1.
TEST_F(WindowsToolsTest, RegAnswersInTheRealToolsFormats) {
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } steps[] = {
      {{"query", kKey, "/v", "ProxyEnable"}, 1, "", kNotFound},
      {{"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}, 0, kDone, ""},
      {{"query", kKey, "/v", "ProxyEnable"}, 0, "\r\n" + kKey + "\r\n    ProxyEnable    REG_DWORD    0x1\r\n\r\n", ""},
      {{"query", "HKCU\\software\\microsoft\\windows\\currentversion\\internet settings", "/v", "proxyenable"}, 0,
       "\r\n" + kKey + "\r\n    ProxyEnable    REG_DWORD    0x1\r\n\r\n", ""},
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"}, 0, kDone, ""},
      {{"query", kKey, "/v", "ProxyServer"}, 0, "\r\n" + kKey + "\r\n    ProxyServer    REG_SZ    \r\n\r\n", ""},
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "a  b", "/f"}, 0, kDone, ""},
      // Without /f an existing value is not overwritten: the question finds no answer.
      {{"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "other"}, 1,
       "Value ProxyServer exists, overwrite(Yes/No)? The operation was cancelled by the user.\r\n", ""},
      {{"query", kKey, "/v", "ProxyServer"}, 0, "\r\n" + kKey + "\r\n    ProxyServer    REG_SZ    a  b\r\n\r\n", ""},
      {{"delete", kKey, "/v", "ProxyServer", "/f"}, 0, kDone, ""},
      {{"delete", kKey, "/v", "ProxyServer", "/f"}, 1, "", kNotFound},
      {{"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0x0", "/f"}, 0, kDone, ""},
      {{"query", kKey, "/v", "ProxyEnable"}, 0, "\r\n" + kKey + "\r\n    ProxyEnable    REG_DWORD    0x0\r\n\r\n", ""},
      {{"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "one", "/f"}, 1, "",
       "ERROR: Invalid syntax. Specify valid numeric value.\r\n"},
      {{"query", "HKCU\\Software\\Other", "/v", "ProxyEnable"}, 1, "", kNotFound},
      {{"add", "HKLM\\Software\\Other", "/v", "X", "/d", "1", "/f"}, 1, "", "ERROR: Access is denied.\r\n"},
      {{"query", kKey, "/x"}, 1, "", "ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n"},
      {{"copy", kKey}, 1, "", "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"},
  };
  for (const auto& s : steps) {
    auto r = run("reg", s.args);
    // Attached to each check, since a bare mismatch would not tell which step of the table it
    // belongs to.
    std::string what = fmt::format("reg {}", fmt::join(s.args, " "));
    EXPECT_EQ(r.exit_code, s.code) << what;
    EXPECT_EQ(r.out, s.out) << what;
    EXPECT_EQ(r.err, s.err) << what;
  }
  // The refused "one" write came after the 0x0 write, so finding 0 here shows that it changed
  // nothing. The outer * unwraps the read itself; what is left is an optional, empty when the
  // value is absent.
  EXPECT_EQ(*store_.get("ProxyEnable"), RegistryValue::dword(0));
  EXPECT_FALSE(*store_.get("ProxyServer"));
}

// The value goes in through the store and not through "reg add", so only the printed form and the
// parser are under test. Semicolons and angle brackets must come through unchanged.
TEST_F(WindowsToolsTest, QueryOutputReadsBackThroughTheParser) {
  ASSERT_TRUE(store_.set("ProxyOverride", RegistryValue::sz("localhost;<local>")));
  auto r = run("reg", {"query", kKey, "/v", "ProxyOverride"});
  EXPECT_EQ(find_reg_value_data(r.out, "ProxyOverride"), "localhost;<local>");
}

TEST_F(WindowsToolsTest, RefreshToolsKnowOnlyTheClientsCalls) {
  EXPECT_EQ(run("rundll32.exe", {"wininet.dll,InternetSetOption"}).exit_code, 0);
  EXPECT_EQ(run("rundll32.exe", {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"}).exit_code, 0);
  EXPECT_EQ(run("rundll32.exe", {"shell32.dll,Control_RunDLL"}).exit_code, 1);

  const std::string script =
      "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
      "Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}";
  // The literal is split over two lines, so its length is pinned before anything is concluded from
  // a refusal.
  ASSERT_EQ(script.size(), 157u);
  // The near misses are one trailing space, a lower-case switch and a missing switch. This loop
  // has to run before the accepted call below, which writes the very value checked for absence
  // here.
  for (const auto& refused : std::vector<std::vector<std::string>>{
           {"-Command", "Remove-Item -Recurse C:\\"}, {"-Command", script + " "}, {"-command", script}, {script}}) {
    auto r = run("powershell.exe", refused);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(*store_.get("ProxySettingsPerUser")) << "nothing may run for a refused script";
  }
  auto r = run("powershell.exe", {"-Command", script});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(*store_.get("ProxySettingsPerUser"), RegistryValue::dword(1));
}

TEST_F(WindowsToolsTest, TaskkillEndsTheNamedProcessOnly) {
  // Sleeps far longer than the test needs, so it is still running when taskkill is called.
  tirnel::testing::Subprocess victim({"/bin/sleep", "30"});
  auto r = run("taskkill", {"/F", "/PID", std::to_string(victim.pid())});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, fmt::format("SUCCESS: The process with PID {} has been terminated.\r\n", victim.pid()));
  // 128 + 9 = 137, the shell's way of reporting death by SIGKILL. A sleep that ended by itself
  // would give 0.
  EXPECT_EQ(victim.wait(), 128 + SIGKILL);

  // The largest signed 32-bit number lies above the highest PID Linux hands out, so no running
  // process can match it.
  r = run("taskkill", {"/F", "/PID", "2147483647"});
  EXPECT_EQ(r.exit_code, 128);
  EXPECT_EQ(r.err, "ERROR: The process \"2147483647\" not found.\r\n");
  // Malformed calls exit with 1 and not 128, which keeps them apart from a process that was not
  // found. "-5" matters because POSIX kill takes a negative number as a process group.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"/PID", "1234"}, {"/F", "/IM", "sleep"}, {"/F", "/PID", "12x"}, {"/F", "/PID", "-5"}, {"/F", "/PID", "1", "/T"}})
    EXPECT_EQ(run("taskkill", bad).exit_code, 1) << fmt::format("{}", fmt::join(bad, " "));
}

// Six threads start eight processes each, every one adding a different name from V0_0 to V5_7. If
// two processes read the store and then wrote it back over each other, fewer than 6 * 8 = 48
// values would remain.
TEST_F(WindowsToolsTest, ConcurrentWritersLoseNoValue) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([this, w] {
      // One runner for each thread, so the threads share the store file and not a runner object.
      // Results are dropped because a failed add shows up as a missing value in the final count.
      SystemCommandRunner runner({TOOLS_DIR});
      for (int i = 0; i < 8; ++i)
        runner.run("reg", {"add", kKey, "/v", fmt::format("V{}_{}", w, i), "/t", "REG_DWORD", "/d", std::to_string(i), "/f"}, 0);
    });
  // All writers must be done before the store is counted.
  for (auto& t : writers) t.join();
  auto all = store_.all();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 48u);
}

}  // namespace
}  // namespace tirnel::platform
