// The node's handshake reply, a MessagePack map, as the payload of one frame.
#include "client/wire_records.hpp"
#include "fuzz_support.hpp"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = client::decodeHandshakeResponse(std::span<const std::uint8_t>(data, size));
  if (reply) fuzz::require(reply->Message.size() < size, "message inside the payload");
  return 0;
}
