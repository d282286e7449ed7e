#pragma once
// A Connection over a plain TCP socket: the SOCKS5 client side, direct connections, and the
// base of the "tcp" and "h2c" transports.
#include <array>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "transport/connection.hpp"

namespace tovan::transport {

std::string endpointText(const net::ip::tcp::endpoint& ep);  // "1.2.3.4:80", "[::1]:80"

class TcpStream : public Connection {
 public:
  using WriteBuffers = std::array<net::const_buffer, 2>;  // head and body; either may be empty

  explicit TcpStream(net::ip::tcp::socket socket);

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

  // Each operation is first tried at once, on the socket in non-blocking mode: one the socket
  // can finish then needs no trip through the scheduler (a handler posted, an extra epoll_wait),
  // which on a short connection costs more than the socket call itself.
  // nullopt: the socket would block; wait for it to be readable and try again.
  std::optional<Result<std::size_t>> tryRead(net::mutable_buffer buf);
  std::optional<Result<>> tryPeek();
  // The bytes written, possibly none; an error only when the socket failed.
  Result<std::size_t> tryWrite(const WriteBuffers& buffers);
  // What is left of buffers once n of their bytes are written.
  static WriteBuffers remainder(WriteBuffers buffers, std::size_t n);
  // All of buffers: as much as goes at once, then the rest asynchronously.
  net::awaitable<Result<>> writeAll(WriteBuffers buffers);

 private:
  net::ip::tcp::socket socket_;
};

}  // namespace tovan::transport
