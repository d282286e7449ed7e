#include "proxy_manager/proxy_manager.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/registry_query.hpp"

namespace tirnel::proxy_manager {
namespace {

using namespace std::chrono_literals;

const std::string kKey(platform::kInternetSettingsKey);

constexpr std::string_view kPerUserScript =
    "& {[Microsoft.Win32.Registry]::SetValue('HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
    "Internet Settings', 'ProxySettingsPerUser', 1, 'DWord')}";

// Each list element reaches reg as one argument, so data with spaces or semicolons needs no
// quoting. Without /f, reg asks before overwriting, gets no answer and exits with 1.
std::vector<std::string> add_sz(const std::string& name, std::string data) {
  return {"add", kKey, "/v", name, "/t", "REG_SZ", "/d", std::move(data), "/f"};
}
std::vector<std::string> add_dword(const std::string& name, const char* data) {
  return {"add", kKey, "/v", name, "/t", "REG_DWORD", "/d", data, "/f"};
}
// reg exits with 1 when the value is already gone, which is why the callers here ignore the
// outcome.
std::vector<std::string> delete_value(const std::string& name) { return {"delete", kKey, "/v", name, "/f"}; }

// A run either could not start ("{}" gets the system's text) or ended with a non-zero code.
Result<> outcome(const Result<platform::CommandOutput>& r, const char* start_failure, const char* exit_failure) {
  // Must come before r is dereferenced. A start failure yields "启用代理失败: boom", a bad exit code the
  // bare second text.
  if (!r) return fail(fmt::format("{}: {}", start_failure, r.error().message()));
  if (r->exit_code != 0) return fail(exit_failure);
  return {};
}

}  // namespace

ProxyManager::ProxyManager(ProxyManagerOptions options)
    : runner_(options.runner ? std::move(options.runner) : platform::system_command_runner()),
      console_(std::move(options.console)),
      record_path_(std::move(options.record_path)) {}

ProxyManager& ProxyManager::instance() {
  static ProxyManager* manager = new ProxyManager({nullptr, Console::standard(), default_record_path()});  // lives until the process ends, never destroyed
  return *manager;
}

Result<platform::CommandOutput> ProxyManager::run(const std::string& program, std::vector<std::string> args,
                                                  std::uint32_t flags) {
  return runner_->run(program, args, flags);
}

// Fails in three stages: reg did not start, reg exited non-zero, or its output held no data for
// the name. A value that exists but is empty ends in the third stage.
Result<std::string> ProxyManager::query(const std::string& key, const std::string& value_name, std::uint32_t flags) {
  auto r = run("reg", {"query", key, "/v", value_name}, flags);
  if (!r) return fail(fmt::format("查询注册表失败: {}", r.error().message()));
  if (r->exit_code != 0) return fail("注册表查询失败");  // standard error is never looked at
  auto data = platform::find_reg_value_data(r->out, value_name);
  if (!data) return fail("未找到注册表值");
  return std::move(*data);
}

Result<std::string> ProxyManager::query_registry_value_now(const std::string& key, const std::string& value_name) {
  return query(key, value_name, platform::kCreateNoWindow);
}

// The parameters are taken by value because an awaitable starts only when awaited, by which time a
// caller's temporaries could be gone.
net::awaitable<Result<std::string>> ProxyManager::query_registry_value(std::string key, std::string value_name) {
  co_return query_registry_value_now(key, value_name);
}

Result<> ProxyManager::set_dword(const std::string& name, const char* data, const char* start_failure,
                                 const char* exit_failure) {
  return outcome(run("reg", add_dword(name, data)), start_failure, exit_failure);
}

// A value whose read failed is told apart from one that is not there by reading the whole key.
bool ProxyManager::value_absent(const std::string& name) {
  auto r = run("reg", {"query", kKey});
  return r && r->exit_code == 0 && r->out.find(name) == std::string::npos;
}

void ProxyManager::keep_record(const SavedProxySettings& saved) {
  if (record_path_.empty()) return;
  if (auto w = write_record(record_path_, saved); !w) console_.err(fmt::format("保存代理设置记录失败: {}", w.error().message()));
}

net::awaitable<Result<>> ProxyManager::set_system_proxy(ProxyConfig config) {
  SavedProxySettings found;
  auto enable = query(kKey, "ProxyEnable");
  if (enable)
    found.proxy_enable = platform::is_reg_dword_one(*enable);
  else if (value_absent("ProxyEnable"))
    found.proxy_enable_absent = true;  // no ProxyEnable is a proxy that is off
  else
    co_return enable.error();
  if (auto server = query(kKey, "ProxyServer")) found.proxy_server = std::move(*server);
  if (auto override_list = query(kKey, "ProxyOverride")) found.proxy_override = std::move(*override_list);

  const std::string server = fmt::format("{}:{}", config.host, config.port);
  {
    // Our own values in place (our server, or our bypass list a failed write-back left) mean a
    // connection that never fully tore down. The record of what the user had is then the earlier
    // one, held here or on disk, and saving ours over it would lose it for good; with no record
    // at all (a run that ended without its teardown) ours are recorded as absent, so a restore
    // clears them instead of pointing the proxy at the converter again.
    const bool our_server = found.proxy_server && (*found.proxy_server == server || *found.proxy_server == kOwnProxyServer);
    const bool ours = our_server || found.proxy_override == kBypassList;
    std::optional<SavedProxySettings> on_disk;
    if (ours && !saved_settings() && !record_path_.empty())
      if (auto r = read_record(record_path_); r && *r) on_disk = **r;
    std::optional<SavedProxySettings> kept;
    {
      std::lock_guard lock(saved_mutex_);
      if (!ours) {
        saved_ = found;
      } else if (!saved_ && on_disk) {
        saved_ = on_disk;
      } else if (!saved_) {
        if (found.proxy_override == kBypassList) found.proxy_override.reset();
        if (our_server) {
          found.proxy_server.reset();
          found.proxy_enable = false;
        }
        saved_ = found;
      }
      kept = saved_;
    }
    // On disk before anything is changed, so a run that ends now can still be healed.
    keep_record(*kept);
  }

  if (auto r = outcome(run("reg", add_sz("ProxyServer", server)), "设置代理服务器失败", "设置Windows代理服务器失败"); !r)
    co_return r;
  if (auto r = set_dword("ProxyEnable", "1", "启用代理失败", "启用Windows代理失败"); !r) co_return r;
  run("reg", add_sz("ProxyOverride", std::string(kBypassList)));
  co_await refresh_wininet_settings();
  console_.out(fmt::format("Windows系统代理已设置为: {}", server));
  co_return Result<>{};
}

// Reading errors are printed and do not fail the call. The result then keeps its defaults, "false"
// and "未设置".
net::awaitable<Result<std::string>> ProxyManager::check_windows_proxy_status() {
  console_.out("=== 检查Windows代理状态 ===");
  bool enabled = false;
  if (auto enable = query(kKey, "ProxyEnable")) {
    console_.out(fmt::format("ProxyEnable: {}", *enable));
    enabled = platform::is_reg_dword_one(*enable);
  } else {
    console_.out(fmt::format("无法读取ProxyEnable: {}", enable.error().message()));
  }
  std::string server = "未设置";
  if (auto s = query(kKey, "ProxyServer")) {
    console_.out(fmt::format("ProxyServer: {}", *s));
    server = std::move(*s);
  } else {
    console_.out(fmt::format("无法读取ProxyServer: {}", s.error().message()));
  }
  console_.out("========================");
  co_return fmt::format("代理启用: {}\n代理服务器: {}", enabled ? "true" : "false", server);
}

net::awaitable<Result<>> ProxyManager::refresh_wininet_settings() {
  run("rundll32.exe", {"wininet.dll,InternetSetOption"});
  run("rundll32.exe", {"wininet.dll,InternetSetOptionW", "0", "37", "0", "0"});
  run("powershell.exe", {"-Command", std::string(kPerUserScript)});
  net::steady_timer timer(co_await net::this_coro::executor, 100ms);
  // as_tuple hands back the wait's error as a value instead of throwing it. The value is dropped,
  // so an aborted wait counts as finished.
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return Result<>{};
}

Result<> ProxyManager::write_back(const SavedProxySettings& saved) {
  if (saved.proxy_enable_absent) {
    run("reg", delete_value("ProxyEnable"));  // a value already gone is no failure
  } else if (auto r = set_dword("ProxyEnable", saved.proxy_enable ? "1" : "0", "恢复代理启用状态失败",
                                "恢复Windows代理启用状态失败");
             !r) {
    return r;
  }
  if (saved.proxy_server) {
    if (auto r = outcome(run("reg", add_sz("ProxyServer", *saved.proxy_server)), "恢复代理服务器失败", "恢复Windows代理服务器失败"); !r)
      return r;
  } else {
    run("reg", delete_value("ProxyServer"));
  }
  // A bypass list that is not written back would be lost with the record: a failure, so the
  // record stays for a later teardown.
  if (saved.proxy_override) {
    if (auto r = outcome(run("reg", add_sz("ProxyOverride", *saved.proxy_override)), "恢复代理例外列表失败", "恢复Windows代理例外列表失败"); !r)
      return r;
  } else {
    run("reg", delete_value("ProxyOverride"));
  }
  return {};
}

net::awaitable<Result<>> ProxyManager::restore_system_proxy() {
  std::optional<SavedProxySettings> saved = saved_settings();
  if (!saved) co_return co_await disable_windows_proxy();
  if (auto r = write_back(*saved); !r) co_return r;
  co_await refresh_wininet_settings();
  console_.out("Windows系统代理已恢复到原始状态");
  co_return Result<>{};
}

net::awaitable<Result<>> ProxyManager::disable_windows_proxy() {
  // The switch goes first, so the proxy is off even if neither text is cleared.
  if (auto r = set_dword("ProxyEnable", "0", "禁用代理失败", "禁用Windows代理失败"); !r) co_return r;
  clear_own_values({OwnValue::kProxyServer, OwnValue::kProxyOverride});
  co_await refresh_wininet_settings();
  console_.out("Windows系统代理已禁用并清空配置");
  co_return Result<>{};
}

net::awaitable<Result<>> ProxyManager::cleanup_system_proxy() {
  if (auto r = co_await restore_system_proxy(); !r) co_return r;
  {
    std::lock_guard lock(saved_mutex_);
    saved_.reset();
  }
  if (!record_path_.empty()) remove_record(record_path_);
  co_return co_await verify_proxy_cleared();
}

net::awaitable<Result<>> ProxyManager::verify_proxy_cleared() {
  console_.out("验证Windows代理是否已清理...");
  auto enable = query(kKey, "ProxyEnable");
  // An unreadable ProxyEnable is taken as off. A restored "1" is not: a user who had a proxy on
  // ends with ProxyEnable 0 and the server and bypass texts kept.
  if (!enable || !platform::is_reg_dword_one(*enable)) {
    console_.out("代理已正确禁用");
    co_return Result<>{};
  }
  console_.out("警告: 代理仍然启用，尝试强制禁用...");
  if (auto r = set_dword("ProxyEnable", "0", "强制禁用代理失败", "强制禁用代理失败"); !r) co_return r;
  co_await refresh_wininet_settings();
  console_.out("已强制禁用代理");
  co_return Result<>{};
}

void ProxyManager::clear_own_values(std::initializer_list<OwnValue> which, std::uint32_t creation_flags) {
  for (OwnValue v : which) {
    const std::string name = v == OwnValue::kProxyServer ? "ProxyServer" : "ProxyOverride";
    const std::string_view ours = v == OwnValue::kProxyServer ? kOwnProxyServer : kBypassList;
    // A value that cannot be read cannot be told from the user's, so it stays.
    auto current = query(kKey, name, creation_flags);
    // The comparison is exact, so a list such as "user;list" is read and left alone. Both runs
    // carry the caller's flags.
    if (current && *current == ours) run("reg", delete_value(name), creation_flags);
  }
}

net::awaitable<void> ProxyManager::heal_unclean_end(bool converter_serving) {
  auto server = query(kKey, "ProxyServer");
  auto override_list = query(kKey, "ProxyOverride");
  // A value that could not be read may still be ours: then nothing is decided, and the record stays.
  if ((!server && !value_absent("ProxyServer")) || (!override_list && !value_absent("ProxyOverride"))) co_return;
  const bool ours = (server && *server == kOwnProxyServer) || (override_list && *override_list == kBypassList);
  auto record = record_path_.empty() ? Result<std::optional<SavedProxySettings>>(std::nullopt) : read_record(record_path_);
  if (!ours) {
    if (!record || *record) remove_record(record_path_);
    co_return;
  }
  if (converter_serving) co_return;  // a client of ours is connected: its values stay

  constexpr std::string_view kLead = "上次运行未能还原系统代理";
  if (record && *record) {
    {
      // Held as if saved by this run, so a failed write-back leaves it for the next teardown.
      std::lock_guard lock(saved_mutex_);
      saved_ = **record;
    }
    if (auto r = write_back(**record); !r) {
      console_.err(fmt::format("{}，恢复失败: {}", kLead, r.error().message()));
      co_return;
    }
    {
      std::lock_guard lock(saved_mutex_);
      saved_.reset();
    }
    co_await refresh_wininet_settings();
    remove_record(record_path_);
    console_.out(fmt::format("{}，已恢复为之前的设置", kLead));
    co_return;
  }
  // Without a readable record the user's values are unknown: ours go, and the proxy is off.
  if (auto r = set_dword("ProxyEnable", "0", "禁用代理失败", "禁用Windows代理失败"); !r) {
    console_.err(fmt::format("{}，恢复失败: {}", kLead, r.error().message()));
    co_return;
  }
  clear_own_values({OwnValue::kProxyServer, OwnValue::kProxyOverride});
  co_await refresh_wininet_settings();
  if (!record_path_.empty()) remove_record(record_path_);
  console_.out(fmt::format("{}，已关闭代理并清除本程序的设置", kLead));
}

std::optional<SavedProxySettings> ProxyManager::saved_settings() const {
  // The lock covers the copy into the return value; a reference would be read after it was
  // released.
  std::lock_guard lock(saved_mutex_);
  return saved_;
}

}  // namespace tirnel::proxy_manager
