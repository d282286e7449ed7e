/*
 * Serves a connected TCP socket by trying each read, peek or write at once and waiting only when
 * the socket would block. A failed attempt of that kind is a result, not an error: nullopt from a
 * read or peek, zero bytes from a write, and the coroutines then wait or finish asynchronously.
 * This rests on the constructor setting non-blocking mode, which the attempts check before they
 * use the socket.
 */
#include "transport/tcp_stream.hpp"

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/ip_text.hpp"

namespace tovan::transport {

namespace {

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

}  // namespace

// A colon in the address text marks IPv6; the brackets keep the last colon as the port's.
std::string endpointText(const net::ip::tcp::endpoint& ep) {
  auto text = IPText(ep.address());
  if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, ep.port());
  return fmt::format("{}:{}", text, ep.port());
}

TcpStream::TcpStream(net::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Asio puts the socket in non-blocking mode for its own operations anyway; said here, the
  // synchronous attempts below return would_block instead of waiting.
  boost::system::error_code ignored;
  if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

std::optional<Result<std::size_t>> TcpStream::tryRead(net::mutable_buffer buf) {
  boost::system::error_code ec;
  // On a blocking socket read_some would hold the thread until data came, so this fails instead.
  if (!socket_.non_blocking()) return Result<std::size_t>(Error::from(net::error::bad_descriptor));
  std::size_t n = socket_.read_some(buf, ec);
  if (wouldBlock(ec)) return std::nullopt;
  // End of stream arrives here as eof, so a count of 0 means buf was empty.
  if (ec) return Result<std::size_t>(Error::from(ec));
  return Result<std::size_t>(n);
}

std::optional<Result<>> TcpStream::tryPeek() {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) return Result<>(Error::from(net::error::bad_descriptor));
  char probe;
  // Peeking leaves the byte in the socket for the next read.
  socket_.receive(net::buffer(&probe, 1), net::socket_base::message_peek, ec);
  if (wouldBlock(ec)) return std::nullopt;
  if (ec) return Result<>(Error::from(ec));  // eof included
  return Result<>{};
}

Result<std::size_t> TcpStream::tryWrite(const WriteBuffers& buffers) {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) return Error::from(net::error::bad_descriptor);
  std::size_t n = socket_.write_some(buffers, ec);
  if (wouldBlock(ec)) return std::size_t{0};
  if (ec) return Error::from(ec);
  return n;
}

// With 10 and 100 bytes and n = 30, the head loses 10, the body the other 20, and 0 and 80 are
// left.
TcpStream::WriteBuffers TcpStream::remainder(WriteBuffers buffers, std::size_t n) {
  for (auto& b : buffers) {
    std::size_t used = std::min(n, b.size());
    b += used;
    n -= used;
  }
  return buffers;
}

net::awaitable<Result<std::size_t>> TcpStream::doReadSome(net::mutable_buffer buf) {
  for (;;) {
    if (auto r = tryRead(buf)) co_return std::move(*r);
    // Readiness is only a hint, so the loop tries again and may wait again.
    auto [ec] = co_await socket_.async_wait(net::socket_base::wait_read, noThrow);
    if (ec) co_return Error::from(ec);
  }
}

// The buffers only point at the caller's bytes, which must live until the write completes.
net::awaitable<Result<>> TcpStream::doWrite(net::const_buffer buf) { return writeAll({buf, net::const_buffer()}); }

net::awaitable<Result<>> TcpStream::doWrite(net::const_buffer head, net::const_buffer body) {
  return writeAll({head, body});
}

net::awaitable<Result<>> TcpStream::writeAll(WriteBuffers buffers) {
  auto n = tryWrite(buffers);
  if (!n) co_return n.error();
  if (*n == net::buffer_size(buffers)) co_return Result<>{};
  auto [ec, m] = co_await net::async_write(socket_, remainder(buffers, *n), noThrow);
  if (ec) co_return Error::from(ec);
  co_return Result<>{};
}

// Completes once bytes (or the end, or a failure) are there; the read that follows reports which.
net::awaitable<Result<>> TcpStream::doWaitReadable() {
  if (auto r = tryPeek()) co_return std::move(*r);
  auto [ec] = co_await socket_.async_wait(net::socket_base::wait_read, noThrow);
  if (ec) co_return Error::from(ec);
  co_return Result<>{};
}

net::awaitable<Result<>> TcpStream::shutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  // With the peer already gone there is nothing left to shut down, so not_connected counts as
  // success.
  if (ec && ec != net::error::not_connected) co_return Error::from(ec);
  co_return Result<>{};
}

void TcpStream::close() noexcept {
  boost::system::error_code ec;
  // The throwing overload would end the program from a noexcept function.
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
