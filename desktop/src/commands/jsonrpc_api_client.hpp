#pragma once
// The commands' ApiClient over the JSON-RPC client: the API client lock is the lock of the
// AsyncLocked that holds it.
#include <functional>
#include <memory>

#include "commands/command_services.hpp"
#include "jsonrpc_client/jsonrpc_client.hpp"

namespace tirnel::commands {

class JsonRpcApiClient final : public ApiClient {
 public:
  // `client` is asked for at the first lock, so the process-wide client is made on first use.
  explicit JsonRpcApiClient(std::function<AsyncLocked<jsonrpc_client::JsonRpcClient>&()> client =
                                &jsonrpc_client::init_rpc_client);
  net::awaitable<std::unique_ptr<ApiSession>> lock() override;

 private:
  std::function<AsyncLocked<jsonrpc_client::JsonRpcClient>&()> client_;
};

// Production services: the process-wide API client, the process's connection control, GIO's
// opener, this build's facts and the executable's directory as the application handle.
std::shared_ptr<CommandServices> default_services();

}  // namespace tirnel::commands
