#pragma once
// Length-prefixed frames: the handshake, the target record and the UDP-over-TCP packets.
#include <cstdint>
#include <span>
#include <vector>

#include "transport/connection.hpp"

namespace tovan::client {

using Bytes = std::vector<std::uint8_t>;

// A received frame may carry at most this much; exactly this much is still accepted.
inline constexpr std::uint32_t kMaxFrameSize = 1024 * 1024;

// The 4-byte big-endian length, then the payload: one write on a byte stream, two messages over
// WebSocket.
net::awaitable<Result<>> sendDataWithLength(transport::Connection& conn, std::span<const std::uint8_t> payload);

// One whole frame; a length above kMaxFrameSize is refused before any payload is read.
net::awaitable<Result<Bytes>> receiveDataWithLength(transport::Connection& conn);

}  // namespace tovan::client
