#pragma once
// The teardown that runs when the user closes the window: stop the core if it runs, put the
// system proxy back, and only then let the window go.
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tirnel::shell {

namespace net = boost::asio;

inline constexpr const char* kInternetSettingsKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// What the cleanup needs of the connection control, so that tests can supply fakes.
class CloseTeardown {
 public:
  virtual ~CloseTeardown() = default;
  // Serialises the whole cleanup with the other connection operations (connect, disconnect,
  // exit cleanup); the guard is released when the returned object goes.
  virtual net::awaitable<std::shared_ptr<void>> lock_connection_operations() = 0;
  virtual net::awaitable<bool> is_running() = 0;
  virtual net::awaitable<void> stop_core() = 0;
  // With no running core: deletes the configuration file of one that died by itself (it holds
  // the tunnel token), silently.
  virtual net::awaitable<void> discard_ended_config_file() = 0;
  virtual net::awaitable<Result<>> cleanup_system_proxy() = 0;
  // Runs "reg" with `args` with the default creation flags, waits, ignores every outcome.
  virtual net::awaitable<void> run_last_resort_reg(std::vector<std::string> args) = 0;
  // The last resort's "reg delete ... ProxyServer", the same way, run only when ProxyServer holds
  // the value this program writes, so a proxy the user set stays.
  virtual net::awaitable<void> delete_own_proxy_server() = 0;
};

net::awaitable<void> cleanup_on_window_close(CloseTeardown& teardown, std::ostream& out, std::ostream& err);

// The window's close-request handler: runs the cleanup on a private single-threaded runtime and
// blocks the calling thread until it is done.
void on_close_requested(CloseTeardown& teardown, std::ostream& out, std::ostream& err);

}  // namespace tirnel::shell
