// libFuzzer target for the DNS codec: any input either fails to decode or decodes to a message
// that encodes, and decodes again to the same message.
#include <cstdint>
#include <cstdlib>

#include "fakedns/dns_message.hpp"

using namespace tovan::fakedns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = DecodeMessage(std::span(data, size));
  if (!msg) return 0;
  auto wire = EncodeMessage(*msg);
  if (!wire) std::abort();  // whatever decodes must encode
  auto again = DecodeMessage(*wire);
  if (!again || !(*again == *msg)) std::abort();
  // The replies built from it must encode too.
  auto reply = NewReply(*msg);
  if (!EncodeMessage(reply)) std::abort();
  return 0;
}
