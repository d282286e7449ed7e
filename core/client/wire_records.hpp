#pragma once
// The records of the tunnel handshake, in the exact MessagePack forms the node reads.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/socks5/request.hpp"

namespace tovan::client {

using Bytes = std::vector<std::uint8_t>;

// Writes MessagePack with fixed-width integers: the node expects 0xcc for an 8-bit field and
// 0xcd for a 16-bit one whatever the value, which general encoders shorten to a fixint.
class MsgpackWriter {
 public:
  void mapHeader(std::size_t entries);
  void str(std::string_view s);  // shortest form: fixstr, str8, str16, str32
  void u8(std::uint8_t v);       // always 0xcc
  void u16(std::uint16_t v);     // always 0xcd, big-endian
  void boolean(bool v);
  // Fails only if something was too long for MessagePack.
  Result<Bytes> finish();

 private:
  void put(std::uint8_t b) { out_.push_back(b); }
  void putBE(std::uint64_t v, int bytes);
  Bytes out_;
  bool tooLong_ = false;
};

// Client to node, always in the clear. RandomKey empty: the cipher is off and the key is left out.
struct HandshakeRequest {
  std::string Token;
  std::string RandomKey;
};

// Node to client. A missing key leaves false or the empty string.
struct HandshakeResponse {
  bool Success = false;
  std::string Message;
};

// Client to node: where the node should go.
struct TargetInfo {
  std::string Address;
  std::uint16_t Port = 0;
  std::uint8_t Command = 0;
  std::uint8_t ProtocolType = 0;  // 1 for UDP ASSOCIATE, else 0
};

TargetInfo targetInfoFor(const socks5::Request& req);

Result<Bytes> encodeHandshakeRequest(const HandshakeRequest& req);
Result<HandshakeResponse> decodeHandshakeResponse(std::span<const std::uint8_t> payload);
Result<Bytes> encodeTargetInfo(const TargetInfo& target);

}  // namespace tovan::client
