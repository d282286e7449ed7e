#include "client/socks5/socks5_handler.hpp"

#include <array>

#include <fmt/format.h>

#include "client/socks5/udp_relay.hpp"
#include "base/ip_text.hpp"
#include "transport/io.hpp"
#include "transport/tcp_dialer.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::socks5 {
namespace {

using transport::Connection;
using transport::readFull;

struct DirectionResult {
  Result<> result;
  int order = 0;  // 1 for the direction that ended first
};

struct RelayState {
  int finished = 0;
  bool closed = false;  // a failed direction closed both connections
};

// A direction that ends because the other one closed both connections has not failed.
bool endedByOurClose(const RelayState& state, const Error& e) {
  return state.closed && e.is(net::error::operation_aborted);
}

net::awaitable<DirectionResult> pipe(Connection& from, Connection& to, RelayState& state) {
  std::vector<char> buf(kRelayBufferSize);
  Result<> result;
  for (;;) {
    if (state.closed) break;
    auto n = co_await from.readSome(net::buffer(buf));
    if (!n) {
      if (n.error().is(net::error::eof)) {
        (void)co_await to.shutdownSend();
      } else if (!endedByOurClose(state, n.error())) {
        result = n.error();
      }
      break;
    }
    if (state.closed) break;
    if (auto w = co_await to.write(net::buffer(buf.data(), *n)); !w) {
      if (!endedByOurClose(state, w.error())) result = w.error();
      break;
    }
  }
  // A failed direction can never finish cleanly; closing both wakes the other one at once.
  if (!result && !state.closed) {
    state.closed = true;
    from.close();
    to.close();
  }
  co_return DirectionResult{std::move(result), ++state.finished};
}

}  // namespace

std::array<std::uint8_t, 10> encodeReply(std::uint8_t rep, const std::string& address, std::uint16_t port) {
  std::array<std::uint8_t, 10> out{0x05, rep, 0x00, 0x01, 0, 0, 0, 0,
                                   static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  boost::system::error_code ec;
  auto ip = net::ip::make_address(address, ec);
  if (!ec) {
    std::optional<net::ip::address_v4> v4;
    if (ip.is_v4()) v4 = ip.to_v4();
    else if (ip.to_v6().is_v4_mapped()) v4 = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
    if (v4) {
      auto b = v4->to_bytes();
      std::copy(b.begin(), b.end(), out.begin() + 4);
    }
  }
  return out;
}

net::awaitable<Result<>> sendReply(Connection& conn, std::uint8_t rep, const std::string& address,
                                   std::uint16_t port) {
  auto bytes = encodeReply(rep, address, port);
  co_return co_await conn.write(net::buffer(bytes));
}

net::awaitable<Result<>> forward(Connection& client, Connection& server) {
  RelayState state;
  auto [up, down] = co_await (pipe(client, server, state) && pipe(server, client, state));
  // Failed only when both directions failed on their own.
  if (up.result || down.result) co_return Result<>{};
  co_return up.order < down.order ? up.result : down.result;
}

net::awaitable<Result<ConnectionPtr>> dialDirect(std::string host, std::uint16_t port) {
  // Joined as Go's JoinHostPort does: an IPv6 address goes in brackets.
  std::string address = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                                             : fmt::format("[{}]:{}", host, port);
  auto socket = co_await transport::dialTcp(std::move(address), Clock::time_point::max());
  if (!socket) co_return socket.error();
  co_return std::make_unique<transport::TcpStream>(std::move(*socket));
}

Handler::Handler(OnConnect onConnect, RouteFn route, bool enableUDP)
    : onConnect_(std::move(onConnect)), route_(std::move(route)), enableUDP_(enableUDP) {}

net::awaitable<Result<>> Handler::handleAuth(Connection& conn) {
  std::array<std::uint8_t, 2> head;
  if (auto r = co_await readFull(conn, net::buffer(head)); !r) co_return r.error();
  if (head[0] != 5) co_return Error(fmt::format("不支持的 SOCKS 版本: {}", head[0]));
  std::array<std::uint8_t, 255> methods;
  if (auto r = co_await readFull(conn, net::buffer(methods.data(), head[1])); !r) co_return r.error();
  bool noAuth = std::find(methods.begin(), methods.begin() + head[1], 0x00) != methods.begin() + head[1];
  // After FF the client is meant to hang up; one that sends a request anyway is served.
  std::array<std::uint8_t, 2> answer{0x05, static_cast<std::uint8_t>(noAuth ? 0x00 : 0xFF)};
  co_return co_await conn.write(net::buffer(answer));
}

net::awaitable<Result<Request>> Handler::handleRequest(Connection& conn) {
  std::array<std::uint8_t, 4> head;
  if (auto r = co_await readFull(conn, net::buffer(head)); !r) co_return r.error();
  if (head[0] != 5) co_return Error(fmt::format("不支持的 SOCKS 版本: {}", head[0]));
  if (head[2] != 0) co_return Error("保留字段不为 0");
  if (head[1] != kCmdConnect && head[1] != kCmdUdpAssociate) co_return Error(fmt::format("不支持的命令: {}", head[1]));
  Request req;
  req.Command = head[1];
  req.AddressType = head[3];
  switch (head[3]) {
    case kAtypIPv4: {
      net::ip::address_v4::bytes_type b;
      if (auto r = co_await readFull(conn, net::buffer(b)); !r) co_return r.error();
      req.Address = net::ip::address_v4(b).to_string();
      break;
    }
    case kAtypIPv6: {
      net::ip::address_v6::bytes_type b;
      if (auto r = co_await readFull(conn, net::buffer(b)); !r) co_return r.error();
      req.Address = IPText(net::ip::address_v6(b));
      break;
    }
    case kAtypDomain: {
      std::uint8_t len = 0;
      if (auto r = co_await readFull(conn, net::buffer(&len, 1)); !r) co_return r.error();
      req.Address.resize(len);
      if (auto r = co_await readFull(conn, net::buffer(req.Address)); !r) co_return r.error();
      break;
    }
    default:
      co_return Error(fmt::format("不支持的地址类型: {}", head[3]));
  }
  std::array<std::uint8_t, 2> port;
  if (auto r = co_await readFull(conn, net::buffer(port)); !r) co_return r.error();
  req.Port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return req;
}

void Handler::mapFakeAddress(Request& req) {
  if (!fakeDNS_ || (req.AddressType != kAtypIPv4 && req.AddressType != kAtypIPv6)) return;
  boost::system::error_code ec;
  auto ip = net::ip::make_address(req.Address, ec);
  if (ec || !fakeDNS_->IsFakeIP(ip)) return;
  if (auto domain = fakeDNS_->GetDomain(ip)) {
    req.Address = *domain;
    req.AddressType = kAtypDomain;
  }
}

net::awaitable<Result<ConnectionPtr>> Handler::handleDirectConnection(const Request& req) {
  co_return co_await dialDirect(req.Address, req.Port);
}

net::awaitable<Result<>> Handler::Handle(ConnectionPtr conn) {
  if (auto r = co_await handleAuth(*conn); !r) co_return r.error().wrap("认证失败");
  auto parsed = co_await handleRequest(*conn);
  if (!parsed) co_return parsed.error().wrap("请求处理失败");
  Request req = std::move(*parsed);

  // A NUL inside a name would cut it short in the resolver: a different host than asked for.
  if (req.AddressType == kAtypDomain && req.Address.find('\0') != std::string::npos) {
    (void)co_await sendReply(*conn, 0x01, req.Address, req.Port);
    co_return Error("域名包含空字节").wrap("请求处理失败");
  }

  mapFakeAddress(req);

  if (req.Command == kCmdUdpAssociate) {
    if (!enableUDP_) {
      (void)co_await sendReply(*conn, 0x01, req.Address, req.Port);
      co_return Error("UDP 功能未启用");
    }
    co_return co_await handleUDPAssociate(std::move(conn), std::move(req), onConnect_, fakeDNS_);
  }

  // g++ 12 miscompiles co_await inside ?:, so these stay plain ifs.
  std::string action = "proxy";
  if (route_) action = co_await route_(req.Address);
  ConnectionPtr server;
  if (action == "block") {
    (void)co_await sendReply(*conn, 0x01, req.Address, req.Port);
    co_return Error(fmt::format("连接被阻断: {}", req.Address));
  } else if (action == "direct") {
    auto direct = co_await handleDirectConnection(req);
    if (!direct) {
      (void)co_await sendReply(*conn, 0x01, req.Address, req.Port);
      co_return direct.error().wrap("直连目标失败");
    }
    server = std::move(*direct);
  } else {
    Result<ConnectionPtr> tunnel = Error("未配置隧道");
    if (onConnect_) tunnel = co_await onConnect_(*conn, req);
    if (!tunnel) {
      (void)co_await sendReply(*conn, 0x01, req.Address, req.Port);
      co_return tunnel.error().wrap("连接目标失败");
    }
    server = std::move(*tunnel);
  }
  if (auto r = co_await sendReply(*conn, 0x00, req.Address, req.Port); !r) co_return r.error().wrap("发送响应失败");
  co_return co_await forward(*conn, *server);
}

}  // namespace tovan::socks5
