/*
 * Carries out a window close against a CloseTeardown and writes its progress to two streams.
 * on_close_requested blocks while the coroutine takes the operation lock, stops the core or
 * discards a leftover configuration file, and then cleans the system proxy, falling back to direct
 * registry commands if that fails.
 */
#include "shell/window_close_cleanup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tirnel::shell {

net::awaitable<void> cleanup_on_window_close(CloseTeardown& teardown, std::ostream& out, std::ostream& err) {
  // Held until the coroutine ends, so no other operation under this lock can change the running
  // state between is_running and stop_core.
  auto guard = co_await teardown.lock_connection_operations();
  out << "Executing VPN cleanup on window close...\n" << std::flush;
  bool running = co_await teardown.is_running();
  if (running) {
    out << "VPN is connected, disconnecting...\n" << std::flush;
    co_await teardown.stop_core();
    out << "VPN disconnected successfully\n" << std::flush;
  } else {
    out << "VPN not connected, skipping VPN disconnect\n" << std::flush;
    co_await teardown.discard_ended_config_file();
  }
  auto cleaned = co_await teardown.cleanup_system_proxy();
  if (cleaned) {
    out << "Proxy settings cleaned up successfully\n" << std::flush;
  } else {
    err << "Failed to cleanup proxy settings: " << cleaned.error().message() << "\n" << std::flush;
    out << "Attempting Windows-specific proxy cleanup...\n" << std::flush;
    // Named first: g++ 12 mishandles a braced list built inside a co_await expression.
    std::vector<std::string> proxyOff = {"add", kInternetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD",
                                         "/d", "0", "/f"};
    co_await teardown.run_last_resort_reg(std::move(proxyOff));
    co_await teardown.delete_own_proxy_server();
    out << "Windows proxy cleanup attempted\n" << std::flush;
  }
  out << "Window close cleanup completed\n" << std::flush;
  out << "VPN cleanup completed successfully\n" << std::flush;
}

void on_close_requested(CloseTeardown& teardown, std::ostream& out, std::ostream& err) {
  out << "Window close requested, cleaning up VPN...\n" << std::flush;
  net::io_context runtime(1);
  // A failure here must not keep the window open: report it and let the close proceed.
  net::co_spawn(runtime, cleanup_on_window_close(teardown, out, err), [&err](std::exception_ptr e) {
    if (e) err << "Window close cleanup failed\n" << std::flush;
  });
  // Returns once the coroutine has finished and no work is left. Because this blocks, the
  // references to teardown, out and err stay valid throughout.
  runtime.run();
}

}  // namespace tirnel::shell
