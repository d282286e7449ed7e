// The service's JSON-RPC reply envelope, read from the body text.
#include <string_view>

#include "fuzz_check.hpp"
#include "jsonrpc_client/jsonrpc_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tirnel::jsonrpc_client::parse_jsonrpc_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && r->result) fuzzing::require(!r->result->is_null(), "a null result reads as none");
  return 0;
}
