/*
 * Drives on_close_requested with a fake teardown and checks, for four combinations of state, the
 * exact text on both streams and the exact order of the steps. The fake records each call by name
 * and each registry command by its arguments, so a step that is skipped, repeated or moved makes a
 * comparison fail.
 */
#include "shell/window_close_cleanup.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace tirnel::shell {
namespace {

// The three flags choose the path through the cleanup; `calls` and `regCommands` record what
// happened. The guard it gives out points back to it, so it must outlive the cleanup.
struct FakeTeardown : CloseTeardown {
  bool running = false;
  bool cleanupFails = false;
  bool serverIsOurs = true;
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> regCommands;

  net::awaitable<std::shared_ptr<void>> lock_connection_operations() override {
    calls.push_back("lock");
    // A shared_ptr made with a deleter calls it even for a null pointer, so dropping the last copy
    // records "unlock" without any real mutex.
    co_return std::shared_ptr<void>(nullptr, [this](void*) { calls.push_back("unlock"); });
  }
  net::awaitable<bool> is_running() override {
    calls.push_back("is_running");
    co_return running;
  }
  net::awaitable<void> stop_core() override {
    calls.push_back("stop_core");
    running = false;
    co_return;
  }
  net::awaitable<Result<>> cleanup_system_proxy() override {
    calls.push_back("cleanup_system_proxy");
    // The text is not plain ASCII, so the expected error line also shows that the message passes
    // through unchanged.
    if (cleanupFails) co_return fail("查询注册表失败: reg not found");
    co_return Result<>{};
  }
  net::awaitable<void> discard_ended_config_file() override {
    calls.push_back("discard_ended_config_file");
    co_return;
  }
  net::awaitable<void> delete_own_proxy_server() override {
    // What the real one does: delete only our own value.
    if (serverIsOurs) {
      // Recorded as "reg", like the other fallback step, so `calls` counts registry commands: two
      // when the server value is ours, one when it is not.
      calls.push_back("reg");
      regCommands.push_back({"delete", kInternetSettingsKey, "/v", "ProxyServer", "/f"});
    }
    co_return;
  }
  net::awaitable<void> run_last_resort_reg(std::vector<std::string> args) override {
    calls.push_back("reg");
    regCommands.push_back(std::move(args));
    co_return;
  }
};

TEST(WindowCloseCleanupTest, LinesAndStepsPerState) {
  const std::vector<std::string> addEnable = {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t",
                                              "REG_DWORD", "/d", "0", "/f"};
  const std::vector<std::string> deleteServer = {"delete", kInternetSettingsKey, "/v", "ProxyServer", "/f"};
  // Each row gives the three flags, then the expected results. In the last row the core runs and
  // the proxy cleanup fails with a server that is not ours, so stop_core replaces the discard step
  // and only the ProxyEnable command is recorded.
  struct Case {
    const char* name;
    bool running, cleanupFails, serverIsOurs;
    std::string out, err;
    std::vector<std::string> calls;
    std::vector<std::vector<std::string>> reg;
  } cases[] = {
      {"not connected", false, false, true,
       "Window close requested, cleaning up VPN...\nExecuting VPN cleanup on window close...\n"
       "VPN not connected, skipping VPN disconnect\nProxy settings cleaned up successfully\n"
       "Window close cleanup completed\nVPN cleanup completed successfully\n",
       "", {"lock", "is_running", "discard_ended_config_file", "cleanup_system_proxy", "unlock"}, {}},
      {"connected", true, false, true,
       "Window close requested, cleaning up VPN...\nExecuting VPN cleanup on window close...\n"
       "VPN is connected, disconnecting...\nVPN disconnected successfully\nProxy settings cleaned up successfully\n"
       "Window close cleanup completed\nVPN cleanup completed successfully\n",
       "", {"lock", "is_running", "stop_core", "cleanup_system_proxy", "unlock"}, {}},
      {"cleanup fails, our server", false, true, true,
       "Window close requested, cleaning up VPN...\nExecuting VPN cleanup on window close...\n"
       "VPN not connected, skipping VPN disconnect\nAttempting Windows-specific proxy cleanup...\n"
       "Windows proxy cleanup attempted\nWindow close cleanup completed\nVPN cleanup completed successfully\n",
       "Failed to cleanup proxy settings: 查询注册表失败: reg not found\n",
       {"lock", "is_running", "discard_ended_config_file", "cleanup_system_proxy", "reg", "reg", "unlock"}, {addEnable, deleteServer}},
      {"cleanup fails, the user's own server stays", true, true, false,
       "Window close requested, cleaning up VPN...\nExecuting VPN cleanup on window close...\n"
       "VPN is connected, disconnecting...\nVPN disconnected successfully\n"
       "Attempting Windows-specific proxy cleanup...\nWindows proxy cleanup attempted\n"
       "Window close cleanup completed\nVPN cleanup completed successfully\n",
       "Failed to cleanup proxy settings: 查询注册表失败: reg not found\n",
       {"lock", "is_running", "stop_core", "cleanup_system_proxy", "reg", "unlock"}, {addEnable}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, since the recorded calls would otherwise pile up and stop_core
    // clears `running`.
    FakeTeardown t;
    t.running = c.running;
    t.cleanupFails = c.cleanupFails;
    t.serverIsOurs = c.serverIsOurs;
    std::ostringstream out, err;
    on_close_requested(t, out, err);
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    // "unlock" comes last in every row, which shows that the lock is held through the registry
    // fallback and released before on_close_requested returns.
    EXPECT_EQ(t.calls, c.calls) << c.name;
    EXPECT_EQ(t.regCommands, c.reg) << c.name;
  }
}

}  // namespace
}  // namespace tirnel::shell
