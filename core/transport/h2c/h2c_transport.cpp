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
constexpr std::size_t kReadBufferSize = 4096;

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

// "HTTP/1.1 404" with no reason phrase is a valid status line, but Beast wants the space that
// comes before the phrase; one is added before the head is parsed. True when it was missing.
bool addMissingReasonSpace(beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto end = data.find("\r\n");
  if (end != 12) return false;
  auto line = data.substr(0, end);
  bool bare = line.starts_with("HTTP/1.") && line[8] == ' ' &&
              line.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
  if (!bare) return false;
  std::string patched = fmt::format("{} {}", line, data.substr(end));
  beast::flat_buffer copy(buffer.max_size());
  copy.commit(net::buffer_copy(copy.prepare(patched.size()), net::buffer(patched)));
  buffer = std::move(copy);
  return true;
}

// noReason: the status line had no reason phrase (Beast then reports the code's standard one).
net::awaitable<Result<>> readHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                  http::response_parser<http::empty_body>& parser, bool& noReason) {
  // Up to the end of the status line first; an end of stream is left for the parser to report.
  while (std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()).find("\r\n") ==
             std::string_view::npos &&
         buffer.size() < kReadBufferSize) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadBufferSize - buffer.size()), noThrow);
    buffer.commit(n);
    if (ec == net::error::eof) break;
    if (ec) co_return Error::from(ec);
  }
  noReason = addMissingReasonSpace(buffer);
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
  bool noReason = false;
  if (auto r = co_await withDeadline(readHead(*socket, buffer, parser, noReason), deadline); !r)
    co_return r.error().wrap("failed to read upgrade response");

  const auto& head = parser.get();
  if (head.result() != http::status::switching_protocols) {
    // The status text starts with the code, as in "404 Not Found".
    auto code = head.result_int();
    auto reason = noReason ? std::string_view() : std::string_view(head.reason());
    auto status = reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
    co_return Error(fmt::format("upgrade failed, status: {} {}", code, status));
  }
  co_return std::make_unique<H2CConnection>(std::move(*socket), std::move(buffer));
}

}  // namespace tovan::transport::h2c
