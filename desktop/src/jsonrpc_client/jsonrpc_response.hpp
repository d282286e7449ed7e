#pragma once
// The service's reply envelope, read straight from the body text, so that member order,
// repeated keys, trailing text and the place of a fault in the text are all seen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tirnel::jsonrpc_client {

using Json = nlohmann::json;

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const JsonRpcError&) const = default;
};

struct JsonRpcResponse {
  std::string jsonrpc;                // read, never checked
  std::string id;                     // read, never compared with the request's
  std::optional<Json> result;         // absent and null both mean none
  std::optional<JsonRpcError> error;  // likewise
  bool operator==(const JsonRpcResponse&) const = default;
};

// The body as one JsonRpcResponse, or the reader's message followed by
// " at line {} column {}", the place in the text where reading stopped.
Result<JsonRpcResponse> parse_jsonrpc_response(std::string_view body);

}  // namespace tirnel::jsonrpc_client
