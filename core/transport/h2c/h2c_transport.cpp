#include "transport/h2c/h2c_transport.hpp"

#include <algorithm>

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "transport/tcp_dialer.hpp"

namespace tovan::transport::h2c {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr Clock::duration kDialTimeout = 30s;

std::string requestHost(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  auto hp = splitHostPort(address);
  return hp ? hp->host : address;
}

net::awaitable<Result<>> writeRequest(tcp::socket& socket, std::string request) {
  auto [ec, n] = co_await net::async_write(socket, net::buffer(request), noThrow);
  if (ec) co_return Error::from(ec);
  co_return Result<>{};
}

net::awaitable<Result<>> readHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                  http::response_parser<http::empty_body>& parser) {
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, noThrow);
  if (ec) co_return Error::from(ec);
  co_return Result<>{};
}

}  // namespace

net::awaitable<Result<std::size_t>> H2CConnection::doReadSome(net::mutable_buffer buf) {
  if (early_.size() == 0) co_return co_await TcpStream::doReadSome(buf);
  auto n = net::buffer_copy(buf, early_.data());
  early_.consume(n);
  if (early_.size() == 0) early_.shrink_to_fit();  // it may hold up to a whole response head
  co_return n;
}

net::awaitable<Result<>> H2CConnection::doWaitReadable() {
  if (early_.size() == 0) co_return co_await TcpStream::doWaitReadable();
  co_return Result<>{};
}

H2CTransport::H2CTransport(std::string path) : path_(path.empty() ? "/api/v1/rpc/message" : std::move(path)) {}

net::awaitable<Result<std::unique_ptr<Connection>>> H2CTransport::dial(std::string address, Clock::time_point deadline) {
  deadline = std::min(deadline, Clock::now() + kDialTimeout);
  auto socket = co_await dialTcp(address, deadline);
  if (!socket) co_return socket.error().wrap("failed to dial TCP");

  // On every failure below the socket goes out of scope, and so is closed.
  auto request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
      path_, requestHost(address));
  if (auto w = co_await withDeadline(writeRequest(*socket, std::move(request)), deadline); !w)
    co_return w.error().wrap("failed to write upgrade request");

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxResponseHead);
  if (auto r = co_await withDeadline(readHead(*socket, buffer, parser), deadline); !r)
    co_return r.error().wrap("failed to read upgrade response");

  const auto& head = parser.get();
  if (head.result() != http::status::switching_protocols) {
    // The status text starts with the code, as in "404 Not Found".
    auto code = head.result_int();
    auto reason = std::string_view(head.reason());
    auto status = reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
    co_return Error(fmt::format("upgrade failed, status: {} {}", code, status));
  }
  co_return std::make_unique<H2CConnection>(std::move(*socket), std::move(buffer));
}

}  // namespace tovan::transport::h2c
