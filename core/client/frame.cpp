#include "client/frame.hpp"

#include <array>

#include <fmt/format.h>

#include "transport/io.hpp"

namespace tovan::client {

net::awaitable<Result<>> sendDataWithLength(transport::Connection& conn, std::span<const std::uint8_t> payload) {
  if (payload.size() > 0xffffffffu) co_return Error(fmt::format("数据包过大: {} 字节", payload.size()));
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::array<std::uint8_t, 4> header = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // An empty payload adds no byte to the stream; over WebSocket it would be a stray empty message.
  if (payload.empty()) co_return co_await conn.write(net::buffer(header));
  co_return co_await conn.write(net::buffer(header), net::buffer(payload.data(), payload.size()));
}

net::awaitable<Result<Bytes>> receiveDataWithLength(transport::Connection& conn) {
  std::array<std::uint8_t, 4> header;
  if (auto r = co_await transport::readFull(conn, net::buffer(header)); !r) co_return r.error();
  const std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                          std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
  if (n > kMaxFrameSize) co_return Error(fmt::format("数据包过大: {} 字节", n));
  Bytes payload(n);
  if (auto r = co_await transport::readFull(conn, net::buffer(payload)); !r) co_return r.error();
  co_return payload;
}

}  // namespace tovan::client
