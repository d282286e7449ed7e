#include "transport/tcp/tcp_transport.hpp"

#include <algorithm>

#include "transport/tcp_dialer.hpp"

namespace tovan::transport::tcp {
namespace {
constexpr Clock::duration kConnectTimeout = 30s;
}  // namespace

net::awaitable<Result<std::unique_ptr<Connection>>> TCPTransport::dial(std::string address, Clock::time_point deadline) {
  auto socket = co_await dialTcp(std::move(address), std::min(deadline, Clock::now() + kConnectTimeout));
  if (!socket) co_return socket.error();
  co_return std::make_unique<TCPConnection>(std::move(*socket), options_);
}

}  // namespace tovan::transport::tcp
