#pragma once
// SOCKS5 UDP ASSOCIATE carried over one tunnelled connection: each application datagram becomes
// one UDP-over-TCP packet in one length-prefixed frame, and each packet from the node goes back
// to the application as a SOCKS5 UDP datagram.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "client/socks5/fake_dns_provider.hpp"
#include "client/socks5/request.hpp"
#include "client/socks5/socks5_handler.hpp"

namespace tovan::socks5 {

using Bytes = std::vector<std::uint8_t>;

// A frame from the node above this ends the node-to-application direction.
inline constexpr std::size_t kMaxUDPFrame = 65535;
inline constexpr std::size_t kUDPBufferSize = 65535;
// Senders remembered per association, most recent first; the answers from the node go to all of them.
inline constexpr std::size_t kMaxUDPClients = 64;

struct UDPPacket {
  std::uint8_t Type = 1;
  std::uint8_t Fragment = 0;
  std::uint8_t AddressType = 0;
  std::string Address;  // as in Request: dotted IPv4, RFC 5952 IPv6, or the name's bytes
  std::uint16_t Port = 0;
  Bytes Data;
};

// None means "drop the datagram".
std::optional<UDPPacket> parseSOCKS5UDPRequest(std::span<const std::uint8_t> datagram);
std::optional<UDPPacket> parseUDPOverTCPPacket(std::span<const std::uint8_t> packet);
std::optional<Bytes> encodeUDPOverTCPPacket(const UDPPacket& p);
std::optional<Bytes> encodeSOCKS5UDPResponse(const UDPPacket& p);

// The 10-byte reply: 05 00 00 01, the bound IPv4 address (127.0.0.1 when it is not IPv4), the port.
std::array<std::uint8_t, 10> encodeUDPReply(std::uint8_t rep, const net::ip::udp::endpoint& bound);
net::awaitable<Result<>> sendUDPReply(transport::Connection& conn, std::uint8_t rep,
                                      const net::ip::udp::endpoint& bound);

class UDPRelay {
 public:
  // Lives on ex, which must be the executor the server connection runs on.
  UDPRelay(net::any_io_executor ex, ConnectionPtr server);
  ~UDPRelay();
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  void SetFakeDNS(std::shared_ptr<FakeDNSProvider> provider) { fakeDNS_ = std::move(provider); }

  // Binds the application's socket ("127.0.0.1:0": the system picks the port).
  Result<net::ip::udp::endpoint> Start(const std::string& localAddress);
  // Carries datagrams both ways until Close() or until the node's direction ends, which closes
  // the relay itself.
  net::awaitable<void> Run();
  // The UDP socket and the server connection; idempotent.
  void Close();

  // Most recent first.
  const std::deque<net::ip::udp::endpoint>& clients() const { return clients_; }

 private:
  net::awaitable<void> handleUDPPackets();
  net::awaitable<void> handleTCPPackets();
  net::awaitable<void> sendToServer(const UDPPacket& p);
  net::awaitable<void> sendToClient(const UDPPacket& p);
  // A DNS query to port 53 answered from the fake DNS service, to its sender only.
  net::awaitable<void> handleLocalDNS(const UDPPacket& p, net::ip::udp::endpoint from);
  void recordClient(const net::ip::udp::endpoint& from);

  ConnectionPtr tcpConn_;
  net::ip::udp::socket udpConn_;
  std::deque<net::ip::udp::endpoint> clients_;
  std::shared_ptr<FakeDNSProvider> fakeDNS_;
};

// The association: tunnel, relay, reply, then it lasts as long as the control connection (or
// until the node's direction ends, which closes the control connection). Errors only before the reply.
net::awaitable<Result<>> handleUDPAssociate(ConnectionPtr control, Request req, const OnConnect& onConnect,
                                            std::shared_ptr<FakeDNSProvider> fakeDNS);

}  // namespace tovan::socks5
