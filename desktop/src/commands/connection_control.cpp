#include "commands/connection_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/json_text.hpp"
#include "common/console.hpp"
#include "http_proxy/http_proxy.hpp"

namespace tirnel::commands {
namespace {

using vpn_manager::kHttpPort;
using vpn_manager::kSocksPort;

// An empty directory becomes no handle at all, so the core start is not given a handle built on an
// empty path.
std::optional<platform::AppHandle> app_handle(const AppHandle& app) {
  if (app.resource_dir.empty()) return std::nullopt;
  return platform::AppHandle(app.resource_dir);
}

std::vector<std::string> proxy_enable_off() {
  return {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"};
}

}  // namespace

ConnectionControl::ConnectionControl(ConnectionParts parts) : parts_(std::move(parts)) {
  // A caller that leaves the converter unset gets the real one; a test can pass its own instead.
  if (!parts_.start_converter) parts_.start_converter = &http_proxy::launch_http_proxy;
}

net::awaitable<Result<std::string>> ConnectionControl::vpn_connect(api::VpnConnectParams params, AppHandle app) {
  vpn_manager::VpnConfig config;
  config.domain = std::move(params.domain);
  config.port = std::move(params.port);
  config.group_name = std::move(params.group_name);
  config.agent_protocol = std::move(params.agent_protocol);
  config.user_token = std::move(params.user_token);
  // The command layer has let only "smart1" and "smart2" through, so false here means "smart1".
  config.global_proxy = params.smart_mode == "smart2";
  // Both ports are copied out first because config is moved into start_core, while the converter
  // and the proxy step still need them.
  const std::uint16_t http_port = config.http_port;
  const std::uint16_t socks_port = config.socks_port;

  auto guard = co_await operations_.lock();
  auto handle = app_handle(app);
  auto& vpn = this->vpn();
  auto id = co_await vpn.start_core(std::move(config), std::move(handle));
  // A refused start, such as a second connect while a core runs, ends here before the converter or
  // the proxy is touched.
  if (!id) co_return id.error();

  auto executor = co_await net::this_coro::executor;
  // Only a converter of ours may receive the user's traffic: a port held by another program
  // takes the failure path below instead.
  bool serving = parts_.start_converter(executor, http_port, socks_port);
  console::out("HTTP代理转换器已启动: 127.0.0.1:{} -> SOCKS5:127.0.0.1:{}", http_port, socks_port);

  proxy_manager::ProxyConfig proxy_config;
  proxy_config.host = "127.0.0.1";
  proxy_config.port = http_port;
  // Starts out as the failure, so a port that is not ours reaches the same branch below as a
  // failed proxy write.
  Result<> set = fail(fmt::format("127.0.0.1:{} 不是本程序的HTTP代理转换器", http_port));
  if (serving) set = co_await proxy().set_system_proxy(proxy_config);
  if (set) {
    console::out("VPN已连接并设置系统代理: 127.0.0.1:{}", proxy_config.port);
  } else {
    console::err("设置系统代理失败: {}", set.error().message());
    console::out("VPN已连接，但系统代理设置失败，请手动配置代理: 127.0.0.1:{}", proxy_config.port);
  }
  co_return *id;
}

net::awaitable<Result<std::string>> ConnectionControl::vpn_disconnect() {
  auto guard = co_await operations_.lock();
  console::out("开始断开VPN连接...");
  auto stopped = co_await vpn().stop_core();
  // A failed stop ends the command with its error before any proxy step runs.
  if (!stopped) co_return stopped.error();

  auto& proxy = this->proxy();
  auto before = co_await proxy.check_windows_proxy_status();
  if (before) {
    console::out("断开前代理状态:");
    console::out("{}", *before);
  }
  auto restored = co_await proxy.restore_system_proxy();
  if (restored) {
    console::out("已调用恢复系统代理");
  } else {
    console::err("恢复系统代理失败: {}", restored.error().message());
    console::out("尝试强制清理代理设置...");
  }
  console::out("执行强制代理清理验证...");
  // Runs even after a successful restore, as a second pass that also verifies the result; only its
  // failure leads to the last resort.
  auto cleaned = co_await proxy.cleanup_system_proxy();
  if (!cleaned) {
    console::err("强制清理代理设置失败: {}", cleaned.error().message());
    console::out("使用最后手段清理代理...");
    run_last_resort("reg", proxy_enable_off());
    clear_own_proxy_server_last_resort();
    run_last_resort("rundll32.exe", {"wininet.dll,InternetSetOption"});
    console::out("已执行最后手段代理清理");
  }
  auto after = co_await proxy.check_windows_proxy_status();
  if (after) {
    console::out("最终代理状态:");
    console::out("{}", *after);
  }
  console::out("VPN断开完成");
  co_return std::string("已断开连接");
}

net::awaitable<Result<std::string>> ConnectionControl::cleanup_on_exit() {
  auto guard = co_await operations_.lock();
  console::out("正在执行应用退出清理...");
  auto& vpn = this->vpn();
  // Unlike a disconnect, a failed stop is only printed here, and the proxy cleanup still runs
  // because the app is about to go.
  if (vpn.is_running()) {
    auto stopped = co_await vpn.stop_core();
    if (stopped) {
      console::out("VPN连接已清理");
    } else {
      console::err("清理VPN连接失败: {}", stopped.error().message());
    }
  } else {
    // The file holds the tunnel token: it goes with the app even when the core died by itself.
    vpn.discard_ended_config_file();
  }
  auto& proxy = this->proxy();
  auto cleaned = co_await proxy.cleanup_system_proxy();
  if (cleaned) {
    console::out("代理设置已清理");
  } else {
    console::err("清理代理设置失败: {}", cleaned.error().message());
    console::out("尝试强制禁用Windows代理...");
    run_last_resort("reg", proxy_enable_off());
    clear_own_proxy_server_last_resort();
    console::out("已尝试强制清理Windows代理设置");
  }
  co_return std::string("清理完成");
}

net::awaitable<Result<std::string>> ConnectionControl::vpn_status() {
  auto& vpn = this->vpn();
  bool connected = vpn.is_running();
  // Read apart from is_running(): after a core has died by itself, the answer can be connected
  // false with its id still present.
  auto id = vpn.get_connection_id();
  Json status = {{"connected", connected}, {"connection_id", id ? Json(*id) : Json(nullptr)}};
  co_return json_text(status);
}

net::awaitable<Result<std::string>> ConnectionControl::check_proxy_status() {
  co_return co_await proxy().check_windows_proxy_status();
}

void ConnectionControl::run_last_resort(const std::string& program, std::vector<std::string> args) {
  (void)proxy().runner().run(program, args, 0);
}

void ConnectionControl::clear_own_proxy_server_last_resort() {
  proxy().clear_own_values({proxy_manager::OwnValue::kProxyServer}, 0);
}

void ConnectionControl::heal_at_start_up() {
  net::io_context runtime(1);
  net::co_spawn(
      runtime,
      [](ConnectionControl& control) -> net::awaitable<void> {
        control.vpn().sweep_stale_config_files();
        co_await control.proxy().heal_unclean_end(vpn_manager::VpnManager::is_port_in_use(kHttpPort));
      }(*this),
      net::detached);
  runtime.run();
}

std::shared_ptr<ConnectionControl> process_connection_control() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together; all callers share its lock.
  static auto control = std::make_shared<ConnectionControl>();
  return control;
}

}  // namespace tirnel::commands
