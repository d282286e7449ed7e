#pragma once
// The only road from the desktop client to the service's API: JSON-RPC 2.0 over HTTPS POST.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/error.hpp"
#include "jsonrpc_client/jsonrpc_response.hpp"
#include "jsonrpc_client/proxy_choice.hpp"
#include "platform/system_proxy_reader.hpp"

namespace tirnel::jsonrpc_client {

class HttpsSession;

struct JsonRpcClientOptions {
  std::string ca_file;  // PEM trust roots in place of the system's store; empty: the system's
  // One hung request must not hold every later command (signing out included) behind the lock.
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
  EnvLookup env = process_env;
  std::shared_ptr<const platform::SystemProxyReader> system_proxy;  // null: the platform's reader
};

class JsonRpcClient {
 public:
  // url = base_url + "/api/rpc" exactly; the proxy is chosen here, once, for the client's life.
  explicit JsonRpcClient(std::string base_url, JsonRpcClientOptions options = {});
  ~JsonRpcClient();
  JsonRpcClient(const JsonRpcClient&) = delete;
  JsonRpcClient& operator=(const JsonRpcClient&) = delete;

  const std::string& url() const { return url_; }
  const ProxyChoice& proxy() const { return proxy_; }

  // Replaces the bearer token; none clears it. Any text is stored as given.
  net::awaitable<void> set_token(std::optional<std::string> token);

  // One request-reply exchange: the method's result, or "Network error: …",
  // "Failed to parse response: …", "UNAUTHORIZED", "RPC error: …", "No result in response".
  net::awaitable<Result<Json>> call(std::string method, Json params, bool needs_auth);

 private:
  std::string url_;
  ProxyChoice proxy_;
  std::shared_ptr<HttpsSession> http_client_;
  AsyncMutex token_mutex_;
  std::optional<std::string> token_;
  net::thread_pool pool_{1};  // libcurl easy calls block; one thread keeps them in order
};

// The process-wide client with the compiled-in base address, built on first use (once, even when
// several commands ask at the same moment) and kept until exit. Each API command holds its lock
// from start to end, so at most one request is with the service at a time.
AsyncLocked<JsonRpcClient>& init_rpc_client();

// The compiled-in base address of this build's service.
std::string_view default_base_url();

// Only the entry of a build made for the local demo service calls this, before anything can
// reach init_rpc_client: it points the process-wide client at the demo service and trusts the
// certificate that the service made. A shipped build's entry never calls it, so its service
// address stays the compiled-in one. False when the client already exists.
bool use_demo_service(std::string base_url, std::string ca_file);

// The request envelope's text: its four members in order, compact; objects inside "params"
// have their keys in ascending byte order.
Result<std::string> request_body(std::string_view method, const Json& params, std::string_view id);

// The service's error wins over a result beside it.
Result<Json> outcome_of(JsonRpcResponse response);

}  // namespace tirnel::jsonrpc_client
