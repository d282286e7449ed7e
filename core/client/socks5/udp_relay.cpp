/*
 * Carries UDP datagrams between a local application and a node over a single stream connection.
 * handleUDPAssociate opens the tunnel, binds the UDP socket, sends the reply naming its port, then
 * runs the relay beside a watcher on the control connection. Going up, a datagram is parsed, its
 * sender recorded, and it is answered from the fake DNS or re-encoded into a frame. Coming down,
 * frames are unpacked and sent to the recorded senders. Both loops share clients_ without a lock,
 * so they must not run in parallel. Shutdown works by closing sockets, which makes the pending
 * reads fail.
 */
#include "client/socks5/udp_relay.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "client/frame.hpp"
#include "fakedns/dns_message.hpp"
#include "transport/io.hpp"

namespace tovan::socks5 {
namespace {

using net::ip::udp;

std::string ipText(const net::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6()).to_string();
  return ip.to_string();
}

// ATYP at p[atypAt], then the address and the port; the rest is the payload. The minimum sizes
// follow from the offsets: a datagram's ATYP sits at 3, a packet's at 2.
std::optional<UDPPacket> parseAddressAndRest(std::span<const std::uint8_t> p, std::size_t atypAt) {
  UDPPacket u;
  u.AddressType = p[atypAt];
  std::size_t at = atypAt + 1;
  switch (u.AddressType) {
    case kAtypIPv4: {
      // The 2 is the port. Checking it together with the address is what allows the reads after
      // the switch to go without a bounds check of their own.
      if (p.size() < at + 4 + 2) return std::nullopt;
      net::ip::address_v4::bytes_type b;
      std::copy_n(p.begin() + at, 4, b.begin());
      u.Address = net::ip::address_v4(b).to_string();
      at += 4;
      break;
    }
    case kAtypIPv6: {
      if (p.size() < at + 16 + 2) return std::nullopt;
      net::ip::address_v6::bytes_type b;
      std::copy_n(p.begin() + at, 16, b.begin());
      u.Address = ipText(net::ip::address_v6(b));
      at += 16;
      break;
    }
    case kAtypDomain: {
      // Reading the length byte needs no check here: the callers' minimum sizes, 6 with the ATYP
      // at 3 and 4 with it at 2, both cover this index.
      const std::size_t n = p[at];
      if (p.size() < at + 1 + n + 2) return std::nullopt;
      u.Address.assign(reinterpret_cast<const char*>(p.data() + at + 1), n);
      at += 1 + n;
      break;
    }
    default:
      return std::nullopt;
  }
  // Big-endian: 0x1f 0x90 gives 8080.
  u.Port = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
  at += 2;
  // Copies the payload, so the packet stays valid after the caller reuses its receive buffer. It
  // is empty when nothing follows the port.
  u.Data.assign(p.begin() + at, p.end());
  return u;
}

// Appends behind whatever header the caller has already put in out. On false, out holds a partial
// packet and must be discarded, as both encoders do.
bool appendAddressAndRest(Bytes& out, const UDPPacket& p) {
  boost::system::error_code ec;
  out.push_back(p.AddressType);
  switch (p.AddressType) {
    case kAtypIPv4: {
      auto ip = net::ip::make_address(p.Address, ec);
      if (ec) return false;
      net::ip::address_v4 v4;
      // Plain IPv4 text and its mapped IPv6 form both fit in 4 bytes; any other IPv6 address
      // cannot be sent with this address type and fails the encoding.
      if (ip.is_v4()) v4 = ip.to_v4();
      else if (ip.to_v6().is_v4_mapped()) v4 = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
      else return false;
      auto b = v4.to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case kAtypIPv6: {
      auto ip = net::ip::make_address(p.Address, ec);
      if (ec) return false;
      // IPv4 text under the IPv6 type is expanded to ::ffff:a.b.c.d, because the type byte already
      // written promises 16 address bytes.
      auto v6 = ip.is_v4() ? net::ip::make_address_v6(net::ip::v4_mapped, ip.to_v4()) : ip.to_v6();
      auto b = v6.to_bytes();
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case kAtypDomain:
      // The length travels in one byte, so 255 is the longest name; 256 would be written as 0 and
      // shift everything behind it.
      if (p.Address.size() >= 256) return false;
      out.push_back(static_cast<std::uint8_t>(p.Address.size()));
      out.insert(out.end(), p.Address.begin(), p.Address.end());
      break;
    default:
      return false;
  }
  out.push_back(static_cast<std::uint8_t>(p.Port >> 8));
  out.push_back(static_cast<std::uint8_t>(p.Port));
  out.insert(out.end(), p.Data.begin(), p.Data.end());
  return true;
}

}  // namespace

std::optional<UDPPacket> parseSOCKS5UDPRequest(std::span<const std::uint8_t> d) {
  if (d.size() < 6 || d[0] != 0 || d[1] != 0) return std::nullopt;
  if (d[2] != 0) return std::nullopt;  // fragmentation is not supported
  return parseAddressAndRest(d, 3);
}

std::optional<UDPPacket> parseUDPOverTCPPacket(std::span<const std::uint8_t> p) {
  if (p.size() < 4 || p[0] != 1) return std::nullopt;
  // The minimum of 4 bytes only makes the type byte and the first address byte readable; the
  // address parser does the full length check for each address type.
  auto u = parseAddressAndRest(p, 2);
  if (u) u->Fragment = p[1];
  return u;
}

std::optional<Bytes> encodeUDPOverTCPPacket(const UDPPacket& p) {
  // The second byte is the fragment, sent as 0 whatever p.Fragment holds. In the other direction
  // encodeSOCKS5UDPResponse passes the node's value on.
  Bytes out{0x01, 0x00};
  if (!appendAddressAndRest(out, p)) return std::nullopt;
  return out;
}

std::optional<Bytes> encodeSOCKS5UDPResponse(const UDPPacket& p) {
  Bytes out{0x00, 0x00, p.Fragment};
  if (!appendAddressAndRest(out, p)) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 10> encodeUDPReply(std::uint8_t rep, const udp::endpoint& bound) {
  auto ip = bound.address();
  auto v4 = ip.is_v4() ? ip.to_v4() : net::ip::make_address_v4("127.0.0.1");
  auto b = v4.to_bytes();
  return {0x05, rep, 0x00, 0x01, b[0], b[1], b[2], b[3], static_cast<std::uint8_t>(bound.port() >> 8),
          static_cast<std::uint8_t>(bound.port())};
}

net::awaitable<Result<>> sendUDPReply(transport::Connection& conn, std::uint8_t rep, const udp::endpoint& bound) {
  // A local of the coroutine, so the bytes stay alive until the awaited write has finished.
  auto bytes = encodeUDPReply(rep, bound);
  co_return co_await conn.write(net::buffer(bytes));
}

UDPRelay::UDPRelay(net::any_io_executor ex, ConnectionPtr server) : tcpConn_(std::move(server)), udpConn_(ex) {}

UDPRelay::~UDPRelay() { Close(); }

Result<udp::endpoint> UDPRelay::Start(const std::string& localAddress) {
  // Splits at the last colon, so the colons inside an IPv6 host stay with the host.
  auto colon = localAddress.rfind(':');
  boost::system::error_code ec;
  udp::endpoint ep;
  if (colon == std::string::npos) {
    ec = net::error::invalid_argument;
  } else {
    auto ip = net::ip::make_address(localAddress.substr(0, colon), ec);
    unsigned long port = 0;
    try {
      std::size_t used = 0;
      port = std::stoul(localAddress.substr(colon + 1), &used);
      // stoul stops quietly at the first non-digit, so the number of characters used is compared
      // with the length of the port text: "80x" uses 2 of 3 and is refused.
      if (used != localAddress.size() - colon - 1 || port > 65535) ec = net::error::invalid_argument;
    } catch (const std::exception&) {
      ec = net::error::invalid_argument;
    }
    if (!ec) ep = udp::endpoint(ip, static_cast<std::uint16_t>(port));
  }
  if (ec) return Error::from(ec).wrap("解析 UDP 地址失败");
  if (udpConn_.open(ep.protocol(), ec); !ec) udpConn_.bind(ep, ec);
  if (ec) {
    // Closing after a failed bind lets a later Start open the socket again.
    udpConn_.close();
    return Error::from(ec).wrap("监听 UDP 失败");
  }
  auto bound = udpConn_.local_endpoint(ec);
  if (ec) return Error::from(ec).wrap("监听 UDP 失败");
  return bound;
}

// The && completes only after both loops have returned. Close() brings that about, as it makes the
// pending receive and the pending tunnel read fail.
net::awaitable<void> UDPRelay::Run() { co_await (handleUDPPackets() && handleTCPPackets()); }

void UDPRelay::Close() {
  boost::system::error_code ec;
  udpConn_.close(ec);
  // The connection is closed but not released, so a coroutine that wakes from a pending read can
  // still use tcpConn_.
  if (tcpConn_) tcpConn_->close();
}

void UDPRelay::recordClient(const udp::endpoint& from) {
  auto it = std::find(clients_.begin(), clients_.end(), from);
  // In an empty list begin() equals end(), so the second test keeps the first sender from being
  // taken for one already in front.
  if (it == clients_.begin() && it != clients_.end()) return;
  // Removing the old entry before the push keeps each endpoint listed once; a sender heard twice
  // would otherwise get every answer twice.
  if (it != clients_.end()) clients_.erase(it);
  clients_.push_front(from);
  if (clients_.size() > kMaxUDPClients) clients_.pop_back();
}

net::awaitable<void> UDPRelay::handleUDPPackets() {
  // One buffer for the association's lifetime.
  std::vector<std::uint8_t> buf(kUDPBufferSize);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await udpConn_.async_receive_from(net::buffer(buf), from, noThrow);
    if (ec) co_return;
    auto packet = parseSOCKS5UDPRequest(std::span(buf.data(), n));
    // Dropped before recordClient, so a malformed or fragmented datagram does not make its sender
    // a recipient.
    if (!packet) continue;
    recordClient(from);
    if (packet->Port == 53 && fakeDNS_) {
      // Each datagram is finished before the next is received. The same holds for sendToServer, so
      // two frames cannot interleave on the tunnel.
      co_await handleLocalDNS(*packet, from);
      continue;
    }
    // Destinations inside the fake pool go to the node as they are.
    co_await sendToServer(*packet);
  }
}

net::awaitable<void> UDPRelay::sendToServer(const UDPPacket& p) {
  auto bytes = encodeUDPOverTCPPacket(p);
  if (!bytes) co_return;
  // A failed write may have left half a frame on the stream: everything after it would be read
  // out of step, so the tunnel is given up, which ends the association.
  if (auto w = co_await client::sendDataWithLength(*tcpConn_, *bytes); !w) tcpConn_->close();
}

net::awaitable<void> UDPRelay::handleLocalDNS(const UDPPacket& p, udp::endpoint from) {
  namespace dns = fakedns;
  auto query = dns::DecodeMessage(p.Data);
  // An undecodable query is dropped here; it is not forwarded to the node either.
  if (!query) co_return;
  auto reply = dns::NewReply(*query);
  constexpr std::uint32_t kTTL = 3600;  // this path always answers with an hour, whatever the server's setting
  for (const auto& q : query->Questions) {
    std::string name = q.Name;
    // The provider gets the name without its root dot, "mail.test" for "mail.test.", while the
    // record below repeats q.Name exactly as asked.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (q.Type == dns::kTypeA) {
      if (auto ip = fakeDNS_->Allocate(name)) reply.Answers.push_back(dns::ARecord(q.Name, kTTL, *ip));
    } else if (q.Type == dns::kTypeAAAA && fakeDNS_->SupportsIPv6()) {
      if (auto ip = fakeDNS_->AllocateV6(name)) reply.Answers.push_back(dns::AAAARecord(q.Name, kTTL, *ip));
    }
  }
  auto wire = dns::EncodeMessage(reply);
  if (!wire) co_return;
  // Reuses the address and port the query was sent to, so the application sees the answer come
  // from the DNS server it asked.
  UDPPacket answer{1, 0, p.AddressType, p.Address, p.Port, std::move(*wire)};
  auto datagram = encodeSOCKS5UDPResponse(answer);
  if (!datagram) co_return;
  co_await udpConn_.async_send_to(net::buffer(*datagram), from, noThrow);
}

net::awaitable<void> UDPRelay::handleTCPPackets() {
  std::array<std::uint8_t, 4> header;
  Bytes packet;
  for (;;) {
    if (auto r = co_await transport::readFull(*tcpConn_, net::buffer(header)); !r) break;
    const std::size_t n = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                          std::size_t{header[2]} << 8 | std::size_t{header[3]};
    // Tested before the resize, so a bad header cannot trigger a huge allocation: 00 01 00 00 is
    // 65536, one above the limit, and ends the loop.
    if (n > kMaxUDPFrame) break;
    packet.resize(n);
    if (auto r = co_await transport::readFull(*tcpConn_, net::buffer(packet)); !r) break;
    auto parsed = parseUDPOverTCPPacket(packet);
    // Skipping is possible because the whole frame has been read, so the stream already stands at
    // the next header. An empty frame ends up here too.
    if (!parsed) continue;
    co_await sendToClient(*parsed);
  }
  // Nothing can come back any more: end the whole association rather than leave the application
  // sending into a one-way relay.
  Close();
}

net::awaitable<void> UDPRelay::sendToClient(const UDPPacket& p) {
  auto bytes = encodeSOCKS5UDPResponse(p);
  if (!bytes) co_return;
  // Copied: the list may change while a send waits.
  std::vector<udp::endpoint> to(clients_.begin(), clients_.end());
  // Send errors are ignored, so one unreachable sender or an oversized datagram neither stops the
  // others nor ends the relay.
  for (const auto& ep : to) co_await udpConn_.async_send_to(net::buffer(*bytes), ep, noThrow);
}

// onConnect is held by reference across suspensions, so the caller must keep it alive until the
// tunnel has been opened.
net::awaitable<Result<>> handleUDPAssociate(ConnectionPtr control, Request req, const OnConnect& onConnect,
                                            std::shared_ptr<FakeDNSProvider> fakeDNS) {
  Result<ConnectionPtr> server = Error("未配置隧道");
  if (onConnect) server = co_await onConnect(*control, req);
  if (!server) {
    (void)co_await sendReply(*control, 0x01, req.Address, req.Port);
    co_return server.error().wrap("连接服务器失败");
  }
  UDPRelay relay(co_await net::this_coro::executor, std::move(*server));
  if (fakeDNS) relay.SetFakeDNS(std::move(fakeDNS));
  // Has to come before the success reply, which carries the port the system picked.
  auto bound = relay.Start("127.0.0.1:0");
  if (!bound) {
    (void)co_await sendReply(*control, 0x01, req.Address, req.Port);
    relay.Close();
    co_return bound.error().wrap("启动 UDP 中继失败");
  }
  if (auto w = co_await sendUDPReply(*control, 0x00, *bound); !w) {
    relay.Close();
    co_return w.error().wrap("发送 UDP 响应失败");
  }

  // The association lasts while the control connection is open; what the application sends on
  // it is discarded.
  auto watchControl = [](transport::Connection& conn, UDPRelay& r) -> net::awaitable<void> {
    std::array<std::uint8_t, 512> sink;
    while (co_await conn.readSome(net::buffer(sink))) {
    }
    r.Close();
  };
  auto runRelay = [](transport::Connection& conn, UDPRelay& r) -> net::awaitable<void> {
    co_await r.Run();
    conn.close();  // the node's side is gone: let the application see the association end
  };
  // Either side's end stops both. A closed control connection makes watchControl close the relay,
  // so Run returns; a finished Run closes the control connection, so the read in watchControl
  // fails. Waiting for both keeps the references to relay and control valid.
  co_await (watchControl(*control, relay) && runRelay(*control, relay));
  relay.Close();
  co_return Result<>{};
}

}  // namespace tovan::socks5
