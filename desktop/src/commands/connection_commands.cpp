/*
 * Checks what a page command needs before connection control sees it, then passes on that
 * control's result unchanged. Only vpn_connect reads its arguments; the others ignore theirs. Each
 * takes the services by shared_ptr value, which keeps them alive in the coroutine frame while the
 * work is suspended.
 */
#include "commands/connection_commands.hpp"

#include "commands/argument_decoder.hpp"

namespace tirnel::commands {

net::awaitable<Result<std::string>> vpn_connect(std::shared_ptr<CommandServices> services, Json args) {
  AppHandle app = services->app;  // `appHandle` comes from the shell and cannot fail
  auto params = decode_record<api::VpnConnectParams>(args, "params", "vpn_connect", &api::parse_vpn_connect_params);
  if (!params) co_return params.error();
  // Exact texts only: no trimming, no case folding.
  if (params->smart_mode != "smart1" && params->smart_mode != "smart2") co_return fail(kInvalidSmartMode);
  // Checked last, so bad arguments or a wrong mode get their own error even when no connection
  // control is wired in; only a valid request is told that it is unavailable.
  if (!services->connection) co_return fail(kConnectionUnavailable);
  co_return co_await services->connection->vpn_connect(std::move(*params), std::move(app));
}

net::awaitable<Result<std::string>> vpn_disconnect(std::shared_ptr<CommandServices> services, Json) {
  if (!services->connection) co_return fail(kConnectionUnavailable);
  co_return co_await services->connection->vpn_disconnect();
}

net::awaitable<Result<std::string>> vpn_status(std::shared_ptr<CommandServices> services, Json) {
  if (!services->connection) co_return fail(kConnectionUnavailable);
  co_return co_await services->connection->vpn_status();
}

net::awaitable<Result<std::string>> check_proxy_status(std::shared_ptr<CommandServices> services, Json) {
  if (!services->connection) co_return fail(kConnectionUnavailable);
  co_return co_await services->connection->check_proxy_status();
}

net::awaitable<Result<std::string>> cleanup_on_exit(std::shared_ptr<CommandServices> services, Json) {
  if (!services->connection) co_return fail(kConnectionUnavailable);
  co_return co_await services->connection->cleanup_on_exit();
}

}  // namespace tirnel::commands
