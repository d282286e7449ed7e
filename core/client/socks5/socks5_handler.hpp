#pragma once
// The SOCKS5 server's per-connection handler: greeting, request, routing, then a relay.
#include <array>
#include <functional>
#include <memory>
#include <span>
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

// The greeting and the request are read through this buffer: each read takes whatever the client
// has sent, so a greeting or a request costs one read, not one per field. What it holds after
// the request is the start of the client's stream.
class InputBuffer {
 public:
  explicit InputBuffer(transport::Connection& conn) : conn_(conn) {}
  // The next n bytes, read as needed; valid until the next take.
  net::awaitable<Result<std::span<const std::uint8_t>>> take(std::size_t n);
  std::span<const std::uint8_t> rest() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  transport::Connection& conn_;
  std::array<std::uint8_t, 512> buf_;  // a greeting or a request is at most 262 bytes
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class Handler {
 public:
  // route may be empty: no router, everything is tunnelled.
  Handler(OnConnect onConnect, RouteFn route, bool enableUDP);

  void SetFakeDNS(std::shared_ptr<FakeDNSProvider> provider) { fakeDNS_ = std::move(provider); }

  // Serves one accepted connection to its end; the connection is closed when this returns.
  net::awaitable<Result<>> Handle(ConnectionPtr conn);

 private:
  net::awaitable<Result<>> handleAuth(transport::Connection& conn, InputBuffer& in);
  net::awaitable<Result<Request>> handleRequest(InputBuffer& in);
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

// Copies both ways until both directions end. A direction's end, clean or failed, is passed on as a
// half-close, and the other direction goes on until it ends by itself. Fails only when both
// directions failed, with the first failure.
// early: bytes already read from the client, sent to the server first.
net::awaitable<Result<>> forward(transport::Connection& client, transport::Connection& server,
                                 std::span<const std::uint8_t> early = {});

// A TCP connection to host:port (a name resolved by the system) on the caller's strand, with no time
// limit of its own.
net::awaitable<Result<ConnectionPtr>> dialDirect(std::string host, std::uint16_t port);

}  // namespace tovan::socks5
