/*
 * Opens a TCP stream to a target through a SOCKS5 proxy in one coroutine: both addresses are
 * checked, then the proxy is dialled, then greeting, method choice, request and reply follow in
 * strict turn. The helpers do the parts that need no socket: encoding the target, reading the
 * proxy address and wording failures. A failed step ends the coroutine with an error that says
 * what went wrong, and a socket already open closes as it is destroyed; on success the caller
 * receives it.
 */
#include "http_proxy/socks5_connector.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http_proxy/request_head.hpp"

namespace tirnel::http_proxy {
namespace {

using net::ip::tcp;
// Makes an operation hand back its error code in a tuple instead of throwing, so each await below
// is checked by hand.
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown SOCKS5 reply {}", code);
  }
}

Result<tcp::endpoint> proxy_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  boost::system::error_code ec;
  auto address = net::ip::make_address(text.substr(0, colon == std::string::npos ? text.size() : colon), ec);
  auto port = colon == std::string::npos ? std::nullopt : parse_port(std::string_view(text).substr(colon + 1));
  if (ec || !port) return fail(fmt::format("invalid SOCKS5 proxy address {}", text));
  return tcp::endpoint(address, *port);
}

// The address part of the request: type, then its bytes.
Result<std::vector<std::uint8_t>> target_address(const std::string& host) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16> raw{};
  // inet_pton stops at a NUL byte: such a text is a name, never the address before it.
  bool plain = host.find('\0') == std::string::npos;
  if (plain && inet_pton(AF_INET, host.c_str(), raw.data()) == 1) {
    out.push_back(0x01);
    out.insert(out.end(), raw.begin(), raw.begin() + 4);
  } else if (plain && inet_pton(AF_INET6, host.c_str(), raw.data()) == 1) {
    out.push_back(0x04);
    out.insert(out.end(), raw.begin(), raw.end());
  } else {
    // The length travels in one byte, so 255 is the longest name the request can express.
    if (host.size() > 255) return fail("overlong domain");
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  return out;
}

Error io_error(std::string_view step, const boost::system::error_code& ec) {
  return fail(fmt::format("{}: {}", step, ec.message()));
}

}  // namespace

net::awaitable<Result<tcp::socket>> socks5_connect(std::string proxy_addr, std::string host, std::uint16_t port) {
  // Checked before the socket exists, so bad input costs no connection.
  auto address = target_address(host);
  if (!address) co_return address.error();
  auto endpoint = proxy_endpoint(proxy_addr);
  if (!endpoint) co_return endpoint.error();

  tcp::socket sock(co_await net::this_coro::executor);
  auto [connect_ec] = co_await sock.async_connect(*endpoint, no_throw);
  if (connect_ec) co_return io_error(fmt::format("connect to SOCKS5 proxy {}", proxy_addr), connect_ec);

  // Greeting and request in turn: some servers read the greeting with one large recv and drop
  // whatever came with it.
  std::array<std::uint8_t, 3> hello{0x05, 0x01, 0x00};
  auto [hello_ec, sent] = co_await net::async_write(sock, net::buffer(hello), no_throw);
  if (hello_ec) co_return io_error("SOCKS5 greeting", hello_ec);
  std::array<std::uint8_t, 2> method{};
  // Completes without an error only when both bytes are in; a server that closes early shows up in
  // method_ec.
  auto [method_ec, m] = co_await net::async_read(sock, net::buffer(method), no_throw);
  if (method_ec) co_return io_error("SOCKS5 greeting", method_ec);
  if (method[0] != 0x05) co_return fail("SOCKS5 greeting: not a SOCKS5 server");
  if (method[1] != 0x00) co_return fail("SOCKS5 greeting: no acceptable authentication method");

  std::vector<std::uint8_t> request{0x05, 0x01, 0x00};
  request.insert(request.end(), address->begin(), address->end());
  // Network byte order, high byte first: 443 goes out as 0x01 0xBB.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  auto [write_ec, written] = co_await net::async_write(sock, net::buffer(request), no_throw);
  if (write_ec) co_return io_error("SOCKS5 request", write_ec);

  std::array<std::uint8_t, 4> head{};
  auto [head_ec, h] = co_await net::async_read(sock, net::buffer(head), no_throw);
  if (head_ec) co_return io_error("SOCKS5 reply", head_ec);
  if (head[0] != 0x05) co_return fail("SOCKS5 reply: not a SOCKS5 server");
  // The rest of a refusal is left unread because the socket is dropped with it.
  if (head[1] != 0x00) co_return fail(fmt::format("SOCKS5 reply: {}", reply_text(head[1])));

  // The bound address, which nothing here needs, then the port.
  std::size_t rest = 0;
  if (head[3] == 0x01) {
    rest = 4 + 2;
  } else if (head[3] == 0x04) {
    rest = 16 + 2;
  } else if (head[3] == 0x03) {
    std::array<std::uint8_t, 1> len{};
    auto [len_ec, l] = co_await net::async_read(sock, net::buffer(len), no_throw);
    if (len_ec) co_return io_error("SOCKS5 reply", len_ec);
    // The length byte counts the name alone: for a name of 11 bytes, 13 are still to come.
    rest = len[0] + 2u;
  } else {
    co_return fail("SOCKS5 reply: unknown address type");
  }
  // Sized for the longest case, 255 name bytes plus 2 for the port. These bytes must be consumed,
  // or the caller would read them as the start of the target's data.
  std::array<std::uint8_t, 257> bound{};
  auto [bound_ec, b] = co_await net::async_read(sock, net::buffer(bound.data(), rest), no_throw);
  if (bound_ec) co_return io_error("SOCKS5 reply", bound_ec);
  co_return std::move(sock);
}

}  // namespace tirnel::http_proxy
