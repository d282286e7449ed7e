#pragma once
// The SOCKS5 server's per-connection handler: greeting, request, routing, then a relay.
#include <functional>
#include <memory>
#include <string>

#include "client/socks5/fake_dns_provider.hpp"
#include "client/socks5/request.hpp"
#include "transport/connection.hpp"

namespace tovan::socks5 {

using ConnectionPtr = std::unique_ptr<transport::Connection>;

// Opens the tunnelled connection for a request: handshake and target record already done.
using OnConnect = std::function<net::awaitable<Result<ConnectionPtr>>(transport::Connection& client, Request)>;
// The router's decision for an address: "direct", "block", anything else tunnels.
using RouteFn = std::function<net::awaitable<std::string>(std::string address)>;

inline constexpr std::size_t kRelayBufferSize = 32 * 1024;

class Handler {
 public:
  // route may be empty: no router, everything is tunnelled.
  Handler(OnConnect onConnect, RouteFn route, bool enableUDP);

  void SetFakeDNS(std::shared_ptr<FakeDNSProvider> provider) { fakeDNS_ = std::move(provider); }

  // Serves one accepted connection to its end; the connection is closed when this returns.
  net::awaitable<Result<>> Handle(ConnectionPtr conn);

 private:
  net::awaitable<Result<>> handleAuth(transport::Connection& conn);
  net::awaitable<Result<Request>> handleRequest(transport::Connection& conn);
  void mapFakeAddress(Request& req);
  net::awaitable<Result<ConnectionPtr>> handleDirectConnection(const Request& req);

  OnConnect onConnect_;
  RouteFn route_;
  bool enableUDP_;
  std::shared_ptr<FakeDNSProvider> fakeDNS_;
};

// One 10-byte reply: VER, REP, RSV, ATYP 1, the request's IPv4 address (else 0.0.0.0), port.
net::awaitable<Result<>> sendReply(transport::Connection& conn, std::uint8_t rep, const std::string& address,
                                   std::uint16_t port);
std::array<std::uint8_t, 10> encodeReply(std::uint8_t rep, const std::string& address, std::uint16_t port);

// Copies both ways until both directions end. A clean end is passed on as a half-close; a failure
// closes both sides at once. Fails only when both directions failed, with the first failure.
net::awaitable<Result<>> forward(transport::Connection& client, transport::Connection& server);

// A TCP connection to host:port (a name resolved by the system) on the caller's strand, with no time
// limit of its own.
net::awaitable<Result<ConnectionPtr>> dialDirect(std::string host, std::uint16_t port);

}  // namespace tovan::socks5
