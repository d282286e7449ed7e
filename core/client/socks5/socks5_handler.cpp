#include "client/socks5/socks5_handler.hpp"

#include <array>
#include <cstring>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "client/socks5/relay_buffer.hpp"
#include "client/socks5/udp_relay.hpp"
#include "base/ip_text.hpp"
#include "transport/io.hpp"
#include "transport/tcp_dialer.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::socks5 {
namespace {

using transport::Connection;

struct DirectionResult {
  Result<> result;
  int order = 0;  // 1 for the direction that ended first
};

struct RelayState {
  int finished = 0;
  bool closed = false;  // both connections closed, because the end could not be passed on
  const Connection* broken = nullptr;  // the connection the first failure happened on
  Error brokenBy{""};
};

// A direction that ends because we closed both connections has not failed.
bool endedByOurClose(const RelayState& state, const Error& e) {
  // An abort while closed is unset did not come from the relay's own close, so it still counts as
  // a failure.
  return state.closed && e.is(net::error::operation_aborted);
}

net::awaitable<DirectionResult> pipe(Connection& from, Connection& to, RelayState& state,
                                     std::span<const std::uint8_t> early = {}) {
  RelayBuffer buf;
  Result<> result;
  const Connection* failedOn = nullptr;
  if (!early.empty()) {
    if (auto w = co_await to.write(net::buffer(early.data(), early.size())); !w) {
      result = w.error();
      failedOn = &to;
    }
  }
  for (; result;) {
    if (state.closed) break;
    // Idle, the direction waits holding no buffer; the wait reports the end or a failure itself.
    Result<std::size_t> n = std::size_t{0};
    if (!buf.held()) {
      auto ready = co_await from.waitReadable();
      if (!ready) n = ready.error();
    }
    if (n) n = co_await from.readSome(buf.get());
    if (!n) {
      if (!n.error().is(net::error::eof)) {
        if (!endedByOurClose(state, n.error())) result = n.error(), failedOn = &from;
      } else if (state.broken == &from) {
        // A TCP reset is reported once: when the other direction's write took it, the read
        // after it sees an end, which is the reset's and not the peer's.
        result = state.brokenBy;
      }
      break;
    }
    if (state.closed) break;
    if (auto w = co_await to.write(net::buffer(buf.data(), *n)); !w) {
      if (!endedByOurClose(state, w.error())) result = w.error(), failedOn = &to;
      break;
    }
    buf.afterRead(*n);
  }
  buf.release();
  if (!result && failedOn && !state.broken) {
    state.broken = failedOn;
    state.brokenBy = result.error();
  }
  // A clean end and a failure alike reach the destination as the end of what we send; the other
  // direction then ends on its own, with its own result. Where a failure cannot be passed on (the
  // shutdown fails, or ws and kcp, which have no half-close), the other direction would wait on a
  // peer that never hears of it: closing both is the only way to end it.
  if (!state.closed) {
    bool passedOn = false;
    if (result || to.carriesHalfClose()) passedOn = bool(co_await to.shutdownSend());
    if (!result && !passedOn) {
      // The other direction gets its turn first: a failure of its own that is already there
      // must not be hidden by our close.
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      if (!state.closed) {
        state.closed = true;
        from.close();
        to.close();
      }
    }
  }
  co_return DirectionResult{std::move(result), ++state.finished};
}

}  // namespace

net::awaitable<Result<std::span<const std::uint8_t>>> InputBuffer::take(std::size_t n) {
  if (n > buf_.size()) co_return Error(fmt::format("{} bytes asked of a {}-byte buffer", n, buf_.size()));
  // Moves the unread bytes to the front when the space from begin_ on is too small. With begin_
  // 500, end_ 505 and n 20 only 12 places are left, so 5 bytes move and at least 15 more are read.
  if (buf_.size() - begin_ < n) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Each read asks for the whole free space, not just the missing bytes; what goes beyond n stays
  // for the next take or for rest.
  while (end_ - begin_ < n) {
    auto got = co_await conn_.readSome(net::buffer(buf_.data() + end_, buf_.size() - end_));
    if (!got) co_return got.error();
    end_ += *got;
  }
  std::span<const std::uint8_t> out(buf_.data() + begin_, n);
  begin_ += n;
  co_return out;
}

std::array<std::uint8_t, 10> encodeReply(std::uint8_t rep, const std::string& address, std::uint16_t port) {
  std::array<std::uint8_t, 10> out{0x05, rep, 0x00, 0x01, 0, 0, 0, 0,
                                   static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  boost::system::error_code ec;
  auto ip = net::ip::make_address(address, ec);
  // A domain name does not parse as an address, so its reply keeps 0.0.0.0.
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
  // Awaited here because bytes lives in this frame and must last until the write ends.
  co_return co_await conn.write(net::buffer(bytes));
}

net::awaitable<Result<>> forward(Connection& client, Connection& server, std::span<const std::uint8_t> early) {
  RelayState state;
  // pipe hands failures back as values, so && waits for both directions; they stop each other
  // through state.
  auto [up, down] = co_await (pipe(client, server, state, early) && pipe(server, client, state));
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

net::awaitable<Result<>> Handler::handleAuth(Connection& conn, InputBuffer& in) {
  auto head = co_await in.take(2);
  if (!head) co_return head.error();
  if ((*head)[0] != 5) co_return Error(fmt::format("不支持的 SOCKS 版本: {}", (*head)[0]));
  // A method count of zero gives an empty span, which is answered with FF below.
  auto methods = co_await in.take((*head)[1]);
  if (!methods) co_return methods.error();
  bool noAuth = std::find(methods->begin(), methods->end(), 0x00) != methods->end();
  // After FF the client is meant to hang up; one that sends a request anyway is served.
  std::array<std::uint8_t, 2> answer{0x05, static_cast<std::uint8_t>(noAuth ? 0x00 : 0xFF)};
  co_return co_await conn.write(net::buffer(answer));
}

net::awaitable<Result<Request>> Handler::handleRequest(InputBuffer& in) {
  auto head = co_await in.take(4);
  if (!head) co_return head.error();
  // Copied out now, because the takes below may move the bytes that head points to.
  const auto ver = (*head)[0], cmd = (*head)[1], rsv = (*head)[2], atyp = (*head)[3];
  if (ver != 5) co_return Error(fmt::format("不支持的 SOCKS 版本: {}", ver));
  if (rsv != 0) co_return Error("保留字段不为 0");
  if (cmd != kCmdConnect && cmd != kCmdUdpAssociate) co_return Error(fmt::format("不支持的命令: {}", cmd));
  Request req;
  req.Command = cmd;
  req.AddressType = atyp;
  switch (atyp) {
    case kAtypIPv4: {
      auto a = co_await in.take(4);
      if (!a) co_return a.error();
      net::ip::address_v4::bytes_type b;
      std::copy(a->begin(), a->end(), b.begin());
      req.Address = net::ip::address_v4(b).to_string();
      break;
    }
    case kAtypIPv6: {
      auto a = co_await in.take(16);
      if (!a) co_return a.error();
      net::ip::address_v6::bytes_type b;
      std::copy(a->begin(), a->end(), b.begin());
      // An IPv4-mapped address comes out as plain IPv4 text, while AddressType stays IPv6.
      req.Address = IPText(net::ip::address_v6(b));
      break;
    }
    case kAtypDomain: {
      auto len = co_await in.take(1);
      if (!len) co_return len.error();
      auto name = co_await in.take((*len)[0]);
      if (!name) co_return name.error();
      req.Address.assign(name->begin(), name->end());
      break;
    }
    default:
      co_return Error(fmt::format("不支持的地址类型: {}", atyp));
  }
  auto port = co_await in.take(2);
  if (!port) co_return port.error();
  // High byte first: 0x01 0xBB gives 256 + 187 = 443.
  req.Port = static_cast<std::uint16_t>((*port)[0] << 8 | (*port)[1]);
  co_return req;
}

// Leaves the request as it is unless the address is a fake one with a known domain. It runs before
// routing, so the router and the tunnel see the name instead of the fake IP.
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
  InputBuffer in(*conn);
  if (auto r = co_await handleAuth(*conn, in); !r) co_return r.error().wrap("认证失败");
  auto parsed = co_await handleRequest(in);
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
  // Without a router the action stays "proxy".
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
    // This error stands when no onConnect_ was given, so the client still gets a failure reply.
    Result<ConnectionPtr> tunnel = Error("未配置隧道");
    if (onConnect_) tunnel = co_await onConnect_(*conn, req);
    if (!tunnel) {
      (void)co_await sendReply(*conn, 0x01, req.Address, req.Port);
      co_return tunnel.error().wrap("连接目标失败");
    }
    server = std::move(*tunnel);
  }
  // Success is reported only once the server side is open, since a client may start sending its
  // data on this reply.
  if (auto r = co_await sendReply(*conn, 0x00, req.Address, req.Port); !r) co_return r.error().wrap("发送响应失败");
  // Bytes the client sent behind its request, before our reply, are the start of its stream.
  co_return co_await forward(*conn, *server, in.rest());
}

}  // namespace tovan::socks5
