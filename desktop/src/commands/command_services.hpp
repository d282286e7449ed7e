#pragma once
// What the commands reach: the service API client behind its lock, the connection control, the
// URL opener and the build's application facts. Production wires the real ones; tests, fakes.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_records.hpp"
#include "common/error.hpp"
#include "platform/url_opener.hpp"

namespace tirnel::commands {

namespace net = boost::asio;
using Json = nlohmann::json;

// The API client while its lock is held: the lock goes with the session.
class ApiSession {
 public:
  virtual ~ApiSession() = default;
  virtual net::awaitable<void> set_token(std::optional<std::string> token) = 0;
  virtual net::awaitable<Result<Json>> call(std::string method, Json params, bool bearer) = 0;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // Waits its turn: holders are served in the order they asked.
  virtual net::awaitable<std::unique_ptr<ApiSession>> lock() = 0;
};

// Supplied by the window shell, never read from the page's arguments.
struct AppHandle {
  std::string resource_dir;  // where resources/bin/ sits; empty: unknown
};

// The connection commands' own work, in connection control. vpn_connect gets its params after
// the smart mode has been accepted.
class ConnectionCommands {
 public:
  virtual ~ConnectionCommands() = default;
  virtual net::awaitable<Result<std::string>> vpn_connect(api::VpnConnectParams params, AppHandle app) = 0;
  virtual net::awaitable<Result<std::string>> vpn_disconnect() = 0;
  virtual net::awaitable<Result<std::string>> cleanup_on_exit() = 0;
  virtual net::awaitable<Result<std::string>> vpn_status() = 0;
  virtual net::awaitable<Result<std::string>> check_proxy_status() = 0;
};

struct AppInfo {
  std::string app_name;
  std::string app_version;
  std::string customer_service_email;
  std::string customer_service_url;
};

// The values this build was configured with.
AppInfo build_app_info();

struct CommandServices {
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<ConnectionCommands> connection;  // none until connection control is wired in
  std::shared_ptr<platform::UrlOpener> url_opener;
  AppInfo app_info = build_app_info();
  AppHandle app;
};

inline constexpr const char* kConnectionUnavailable = "连接控制不可用";

}  // namespace tirnel::commands
