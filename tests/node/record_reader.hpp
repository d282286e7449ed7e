#pragma once
// The node's strict reading of the client's records: the exact MessagePack forms the wire
// demands, so a client that drifts from them fails here instead of in front of a real node.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "client/wire_records.hpp"

namespace tovan::testnode {

using client::Bytes;

struct SeenHandshake {
  std::string token;
  std::optional<Bytes> key;  // the decoded random_key: 16 bytes
};

// 0x81 {token} or 0x82 {token, random_key}, in that order; random_key 24 base64 characters.
Result<SeenHandshake> readHandshakeRequest(std::span<const std::uint8_t> payload);

// 0x84 with address, port (0xcd), command (0xcc) and protocol_type (0xcc), in any order, each once.
Result<client::TargetInfo> readTargetInfo(std::span<const std::uint8_t> payload);

Bytes encodeHandshakeResponse(bool success, const std::string& message);

}  // namespace tovan::testnode
