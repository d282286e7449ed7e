#include "transport/tcp_stream.hpp"

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/ip_text.hpp"

namespace tovan::transport {

std::string endpointText(const net::ip::tcp::endpoint& ep) {
  auto text = IPText(ep.address());
  if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, ep.port());
  return fmt::format("{}:{}", text, ep.port());
}

net::awaitable<Result<std::size_t>> TcpStream::doReadSome(net::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, noThrow);
  if (ec) co_return Error::from(ec);
  co_return n;
}

net::awaitable<Result<>> TcpStream::doWrite(net::const_buffer buf) {
  auto [ec, n] = co_await net::async_write(socket_, buf, noThrow);
  if (ec) co_return Error::from(ec);
  co_return Result<>{};
}

net::awaitable<Result<>> TcpStream::shutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != net::error::not_connected) co_return Error::from(ec);
  co_return Result<>{};
}

void TcpStream::close() noexcept {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string TcpStream::localAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::string TcpStream::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

}  // namespace tovan::transport
