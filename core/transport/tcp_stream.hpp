#pragma once
// A Connection over a plain TCP socket: the SOCKS5 client side, direct connections, and the
// base of the "tcp" and "h2c" transports.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "transport/connection.hpp"

namespace tovan::transport {

std::string endpointText(const net::ip::tcp::endpoint& ep);  // "1.2.3.4:80", "[::1]:80"

class TcpStream : public Connection {
 public:
  explicit TcpStream(net::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  net::any_io_executor executor() override { return socket_.get_executor(); }
  net::awaitable<Result<>> shutdownSend() override;
  void close() noexcept override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;

  net::ip::tcp::socket& socket() { return socket_; }

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer head, net::const_buffer body) override;
  net::awaitable<Result<>> doWaitReadable() override;

 private:
  net::ip::tcp::socket socket_;
};

}  // namespace tovan::transport
