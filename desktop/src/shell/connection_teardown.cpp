/*
 * Forwards each step of the close cleanup to the shared connection control: its VPN and proxy
 * managers, its operation lock and its last-resort registry calls.
 */
#include "shell/connection_teardown.hpp"

namespace tirnel::shell {

net::awaitable<std::shared_ptr<void>> ConnectionTeardown::lock_connection_operations() {
  auto guard = co_await control_->lock_operations();
  // The guard moves to the heap behind shared_ptr<void>, so the caller can hold the lock without
  // knowing the mutex type; dropping the last copy destroys the guard.
  co_return std::make_shared<AsyncMutex::Guard>(std::move(guard));
}

net::awaitable<bool> ConnectionTeardown::is_running() { co_return control_->vpn().is_running(); }

net::awaitable<void> ConnectionTeardown::stop_core() {
  (void)co_await control_->vpn().stop_core();  // it always succeeds
}

net::awaitable<void> ConnectionTeardown::discard_ended_config_file() {
  control_->vpn().discard_ended_config_file();
  co_return;
}

net::awaitable<Result<>> ConnectionTeardown::cleanup_system_proxy() {
  co_return co_await control_->proxy().cleanup_system_proxy();
}

net::awaitable<void> ConnectionTeardown::run_last_resort_reg(std::vector<std::string> args) {
  control_->run_last_resort("reg", std::move(args));
  co_return;
}

net::awaitable<void> ConnectionTeardown::delete_own_proxy_server() {
  control_->clear_own_proxy_server_last_resort();
  co_return;
}

}  // namespace tirnel::shell
