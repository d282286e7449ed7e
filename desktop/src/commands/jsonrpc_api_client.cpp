/*
 * Carries the commands' API sessions over a lock-guarded JSON-RPC client and assembles the default
 * services. Locking fetches the client, waits for its lock and moves the handle into a session,
 * which forwards token changes and calls to the client behind that handle.
 */
#include "commands/jsonrpc_api_client.hpp"

#include "commands/connection_control.hpp"
#include "platform/process.hpp"

namespace tirnel::commands {
namespace {

class JsonRpcSession final : public ApiSession {
 public:
  explicit JsonRpcSession(AsyncLocked<jsonrpc_client::JsonRpcClient>::Handle handle) : handle_(std::move(handle)) {}
  net::awaitable<void> set_token(std::optional<std::string> token) override {
    co_await handle_->set_token(std::move(token));
  }
  net::awaitable<Result<Json>> call(std::string method, Json params, bool bearer) override {
    co_return co_await handle_->call(std::move(method), std::move(params), bearer);
  }

 private:
  // Kept as long as the session lives, so a token change and the call after it run under one lock;
  // keeping a session longer than needed makes other commands wait.
  AsyncLocked<jsonrpc_client::JsonRpcClient>::Handle handle_;
};

}  // namespace

JsonRpcApiClient::JsonRpcApiClient(std::function<AsyncLocked<jsonrpc_client::JsonRpcClient>&()> client)
    : client_(std::move(client)) {}

net::awaitable<std::unique_ptr<ApiSession>> JsonRpcApiClient::lock() {
  auto& locked = client_();
  auto handle = co_await locked.lock();
  co_return std::make_unique<JsonRpcSession>(std::move(handle));
}

std::shared_ptr<CommandServices> default_services() {
  auto services = std::make_shared<CommandServices>();
  services->api = std::make_shared<JsonRpcApiClient>();
  services->url_opener = platform::make_default_url_opener();
  services->connection = process_connection_control();
  services->app.resource_dir = platform::resource_dir().string();
  return services;
}

}  // namespace tirnel::commands
