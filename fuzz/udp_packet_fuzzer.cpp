// The UDP association's two packet formats: an application's SOCKS5 UDP datagram and a
// UDP-over-TCP packet from the node. Whatever parses must encode back to the same bytes (the
// fragment byte aside, which goes out as 0), so what is relayed is what came in.
#include <algorithm>

#include "client/socks5/udp_relay.hpp"
#include "fuzz_support.hpp"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  if (auto p = socks5::parseSOCKS5UDPRequest(in)) {
    auto out = socks5::encodeSOCKS5UDPResponse(*p);
    fuzz::require(out.has_value(), "a parsed datagram encodes");
    fuzz::require(std::equal(out->begin(), out->end(), in.begin(), in.end()), "datagram round trip");
    auto tunnelled = socks5::encodeUDPOverTCPPacket(*p);
    fuzz::require(tunnelled.has_value(), "a parsed datagram goes into the tunnel");
    auto back = socks5::parseUDPOverTCPPacket(*tunnelled);
    fuzz::require(back && back->Address == p->Address && back->Port == p->Port && back->Data == p->Data,
                  "tunnel packet round trip");
  }

  if (auto p = socks5::parseUDPOverTCPPacket(in)) {
    auto out = socks5::encodeUDPOverTCPPacket(*p);
    fuzz::require(out.has_value() && out->size() == size, "a parsed packet encodes");
    fuzz::require((*out)[0] == 1 && (*out)[1] == 0 && std::equal(out->begin() + 2, out->end(), in.begin() + 2), "packet round trip");
    auto reply = socks5::encodeSOCKS5UDPResponse(*p);
    fuzz::require(reply.has_value() && reply->size() == size + 1 && (*reply)[2] == p->Fragment, "reply to the application");
  }
  return 0;
}
