#pragma once
// The current user's system proxy (the Internet Settings values ProxyEnable, ProxyServer and
// ProxyOverride), changed only by running the Windows tools "reg", "rundll32.exe" and
// "powershell.exe" through a CommandRunner: saved before the client points it at its local HTTP
// converter, written back, verified and forced off when a connection ends.
//
// One instance per process (`ProxyManager::instance()`), never destroyed. Its one piece of state,
// the saved settings, sits behind a mutex held only to replace, copy or empty the record, never
// across a command run or a wait. Command runs block the calling thread; the only pause is the
// 100 ms after a WinINet refresh. Nothing serialises whole operations: callers issue one at a time.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/console.hpp"
#include "common/error.hpp"
#include "platform/command_runner.hpp"
#include "proxy_manager/saved_proxy_record.hpp"

namespace tirnel::proxy_manager {

namespace net = boost::asio;

// ProxyOverride while connected: localhost, the loopback and private ranges, then <local>.
inline constexpr std::string_view kBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";
// ProxyServer while connected: the local HTTP converter.
inline constexpr std::string_view kOwnProxyServer = "127.0.0.1:8581";

// The target of the system proxy, as the connect command builds it.
struct ProxyConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8581;
  bool enabled = true;  // not read
};

// The two values a teardown may clear.
enum class OwnValue { kProxyServer, kProxyOverride };

struct ProxyManagerOptions {
  std::shared_ptr<platform::CommandRunner> runner;  // null: the process-wide runner
  Console console = Console::standard();
  // Where the saved values are kept on disk while they are held; empty: only in memory.
  // instance() keeps them at default_record_path().
  std::filesystem::path record_path;
};

class ProxyManager {
 public:
  explicit ProxyManager(ProxyManagerOptions options = {});
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // The process-wide manager, made on first use with nothing saved.
  static ProxyManager& instance();

  // Saves ProxyEnable, ProxyServer and ProxyOverride (a failed ProxyEnable read fails the call
  // with that read's text and changes nothing, unless the key has no ProxyEnable at all: the
  // proxy is then off, and the value is recorded as absent), keeps the record on disk too, then writes ProxyServer = host:port,
  // ProxyEnable = 1 and ProxyOverride = kBypassList, refreshes and prints
  // "Windows系统代理已设置为: host:port". A save that finds our own server or bypass list in place while a record is held, here
  // or on disk (the core died and the user connects again, or a write-back failed), keeps that
  // record, so the user's own settings are never lost; with no record at all (an earlier run
  // ended without its teardown) it records our values as absent and, with our server, the proxy
  // as off. Failures: "设置代理服务器失败: {}", "设置Windows代理服务器失败",
  // "启用代理失败: {}", "启用Windows代理失败"; nothing is undone after them.
  net::awaitable<Result<>> set_system_proxy(ProxyConfig config);

  // Prints the status block and returns "代理启用: true|false\n代理服务器: <server or 未设置>".
  net::awaitable<Result<std::string>> check_windows_proxy_status();

  // `reg query key /v value_name`, read as reg prints it. Failures: "查询注册表失败: {}" (reg could
  // not start), "注册表查询失败" (non-zero exit), "未找到注册表值" (no line with the value's data).
  // Completes without suspending; query_registry_value_now is the same call, synchronous.
  net::awaitable<Result<std::string>> query_registry_value(std::string key, std::string value_name);
  Result<std::string> query_registry_value_now(const std::string& key, const std::string& value_name);

  // The two rundll32.exe calls and the PowerShell ProxySettingsPerUser write, outcomes ignored,
  // then 100 ms. Never fails.
  net::awaitable<Result<>> refresh_wininet_settings();

  // Writes the saved record back (the record stays), or with nothing saved runs
  // disable_windows_proxy. Failures: "恢复代理启用状态失败: {}", "恢复Windows代理启用状态失败",
  // "恢复代理服务器失败: {}", "恢复Windows代理服务器失败", "恢复代理例外列表失败: {}",
  // "恢复Windows代理例外列表失败", and those of disable_windows_proxy.
  net::awaitable<Result<>> restore_system_proxy();

  // ProxyEnable = 0, then clear_own_values for both values, refresh, and print
  // "Windows系统代理已禁用并清空配置". Failures: "禁用代理失败: {}", "禁用Windows代理失败".
  net::awaitable<Result<>> disable_windows_proxy();

  // restore_system_proxy (its failure is returned and the record kept), then forgets the record,
  // removes its copy on disk and runs verify_proxy_cleared.
  net::awaitable<Result<>> cleanup_system_proxy();

  // Forces ProxyEnable to 0 when it still reads "0x1". Failures: "强制禁用代理失败: {}",
  // "强制禁用代理失败".
  net::awaitable<Result<>> verify_proxy_cleared();

  // The teardowns' one way to clear ProxyServer and ProxyOverride without a saved value to write
  // back: each named value is deleted only when it holds what this program writes
  // (kOwnProxyServer, kBypassList), so a proxy the user set stays. Outcomes are ignored.
  // `creation_flags` is what the runs carry: the command layer's last-resort and forced runs,
  // which use the default flags, call clear_own_values({OwnValue::kProxyServer}, 0) in place of
  // their bare "reg delete ... ProxyServer".
  void clear_own_values(std::initializer_list<OwnValue> which, std::uint32_t creation_flags = platform::kCreateNoWindow);

  // For start-up, before any command runs. When the Internet Settings still hold our values
  // (ProxyServer kOwnProxyServer or ProxyOverride kBypassList) and `converter_serving` is false
  // (no converter answers on our port), an earlier run ended without its teardown: the values of
  // the record on disk are written back, or without a readable record the proxy is switched off
  // and only our values are cleared; one line says so, and the record is removed once the values
  // are back. A record beside values that are not ours is stale and removed.
  net::awaitable<void> heal_unclean_end(bool converter_serving);

  // A copy of the saved record.
  std::optional<SavedProxySettings> saved_settings() const;

  // The runner the manager runs the tools with, for the command layer's own last-resort runs.
  platform::CommandRunner& runner() { return *runner_; }

 private:
  Result<platform::CommandOutput> run(const std::string& program, std::vector<std::string> args,
                                      std::uint32_t flags = platform::kCreateNoWindow);
  Result<std::string> query(const std::string& key, const std::string& value_name,
                            std::uint32_t flags = platform::kCreateNoWindow);
  Result<> set_dword(const std::string& name, const char* data, const char* start_failure, const char* exit_failure);
  bool value_absent(const std::string& name);
  Result<> write_back(const SavedProxySettings& saved);
  void keep_record(const SavedProxySettings& saved);

  std::shared_ptr<platform::CommandRunner> runner_;
  Console console_;
  std::filesystem::path record_path_;
  mutable std::mutex saved_mutex_;
  std::optional<SavedProxySettings> saved_;
};

}  // namespace tirnel::proxy_manager
