#pragma once
// The window-close cleanup's teardown over the client's connection control: its managers, and
// its connection-operation lock, so a close never interleaves with a connect or another teardown.
#include <memory>

#include "commands/connection_control.hpp"
#include "shell/window_close_cleanup.hpp"

namespace tirnel::shell {

class ConnectionTeardown final : public CloseTeardown {
 public:
  explicit ConnectionTeardown(std::shared_ptr<commands::ConnectionControl> control) : control_(std::move(control)) {}

  net::awaitable<std::shared_ptr<void>> lock_connection_operations() override;
  net::awaitable<bool> is_running() override;
  net::awaitable<void> stop_core() override;
  net::awaitable<void> discard_ended_config_file() override;
  net::awaitable<Result<>> cleanup_system_proxy() override;
  net::awaitable<void> run_last_resort_reg(std::vector<std::string> args) override;
  net::awaitable<void> delete_own_proxy_server() override;

 private:
  std::shared_ptr<commands::ConnectionControl> control_;
};

}  // namespace tirnel::shell
