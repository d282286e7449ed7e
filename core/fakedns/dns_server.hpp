#pragma once
// The fake DNS service's UDP server: one socket and one receive loop on a strand of its own.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/async.hpp"
#include "fakedns/dns_message.hpp"

namespace tovan::fakedns {

class FakeDNS;

// Answers for a name or none; `extractIPFromPTR("4.3.2.1.in-addr.arpa.")` is 1.2.3.4.
std::optional<ip::address_v4> extractIPFromPTR(const std::string& name);

// The reply to one decoded query, with the configured TTL: A from the IPv4 pool, AAAA from the
// IPv6 pool (none without it), PTR for a mapped IPv4 address; other types get no answer.
DNSMessage handleDNSRequest(FakeDNS& fakeDNS, const DNSMessage& query);

class DNSServer {
 public:
  explicit DNSServer(FakeDNS& fakeDNS) : fakeDNS_(fakeDNS) {}
  ~DNSServer();

  // Binds "host:port" (an IPv6 host unbracketed is fine) and starts serving on a strand of ex.
  Result<> Start(net::any_io_executor ex, const std::string& address);
  // Closes the socket on its strand and waits for that; call with the executor running.
  Result<> Stop();
  std::uint16_t port() const { return port_; }

 private:
  FakeDNS& fakeDNS_;
  std::shared_ptr<net::ip::udp::socket> socket_;
  std::uint16_t port_ = 0;
};

}  // namespace tovan::fakedns
