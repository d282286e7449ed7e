#pragma once
// The connection commands over the process's core manager, system proxy manager and HTTP
// converter.
//
// One connection-operation lock serialises connect (from its core start until its system-proxy
// step is done), disconnect, the page's exit cleanup and the window-close cleanup: without it a
// teardown in the middle of a connect leaves the system proxy aimed at a core just stopped, and
// two connects orphan a core. The status commands never take it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_services.hpp"
#include "common/async.hpp"
#include "proxy_manager/proxy_manager.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace tirnel::commands {

inline constexpr const char* kInternetSettingsKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct ConnectionParts {
  // Asked for at first use, so a command refused early makes no manager.
  std::function<vpn_manager::VpnManager&()> vpn = &vpn_manager::VpnManager::instance;
  std::function<proxy_manager::ProxyManager&()> proxy = &proxy_manager::ProxyManager::instance;
  // Starts the converter on 127.0.0.1:http_port towards 127.0.0.1:socks_port as a task of its own
  // on `executor`; true when a converter of this process serves the port afterwards.
  std::function<bool(net::any_io_executor executor, std::uint16_t http_port, std::uint16_t socks_port)> start_converter;
};

class ConnectionControl final : public ConnectionCommands {
 public:
  explicit ConnectionControl(ConnectionParts parts = {});

  net::awaitable<Result<std::string>> vpn_connect(api::VpnConnectParams params, AppHandle app) override;
  net::awaitable<Result<std::string>> vpn_disconnect() override;
  net::awaitable<Result<std::string>> cleanup_on_exit() override;
  net::awaitable<Result<std::string>> vpn_status() override;
  net::awaitable<Result<std::string>> check_proxy_status() override;

  // The connection-operation lock, for the window-close cleanup.
  net::awaitable<AsyncMutex::Guard> lock_operations() { return operations_.lock(); }

  vpn_manager::VpnManager& vpn() { return parts_.vpn(); }
  proxy_manager::ProxyManager& proxy() { return parts_.proxy(); }

  // The teardowns' last-resort "reg" run: the default creation flags (no hidden console), every
  // outcome ignored.
  void run_last_resort(const std::string& program, std::vector<std::string> args);
  // The last resort's ProxyServer delete, limited to the value this program writes.
  void clear_own_proxy_server_last_resort();

  // At start-up, before the first command (the API client reads the proxy settings when it is
  // built): what a run that ended without its teardown left goes. Configuration files whose core
  // no longer runs are deleted, and Internet Settings still pointed at our converter while none
  // serves it get the user's values back. Blocks on a private runtime until done.
  void heal_at_start_up();

 private:
  ConnectionParts parts_;
  AsyncMutex operations_;
};

// The connection control of the running client: the process-wide managers and converter.
std::shared_ptr<ConnectionControl> process_connection_control();

}  // namespace tirnel::commands
