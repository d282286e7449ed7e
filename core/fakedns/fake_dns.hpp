#pragma once
// The fake DNS service: answers A queries with addresses from a reserved range, remembers the
// pairing, and lets the SOCKS5 side and the UDP relay turn such an address back into its name.
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "base/async.hpp"
#include "client/socks5/fake_dns_provider.hpp"
#include "config/config.hpp"
#include "fakedns/domain_mapper.hpp"
#include "fakedns/ip_pool.hpp"
#include "logger/logger.hpp"

namespace tovan::fakedns {

class DNSServer;

class FakeDNS final : public socks5::FakeDNSProvider, public std::enable_shared_from_this<FakeDNS> {
 public:
  // Shared: the SOCKS5 handler keeps it for connections still running after Stop.
  static std::shared_ptr<FakeDNS> New(config::FakeDNSConfig cfg, logger::Logger& log,
                                      Clock::duration statsInterval = 30s);
  ~FakeDNS() override;

  // Pools, mapper and the DNS server on `ex` (a strand of its own). Call with `ex` running.
  Result<> Start(net::any_io_executor ex, const std::string& listenAddress);
  // Always succeeds. Mappings stay; lookups find nothing once stopped.
  Result<> Stop();
  bool IsRunning() const { return running_.load(); }

  std::optional<ip::address_v4> Allocate(const std::string& domain) override;
  std::optional<ip::address_v6> AllocateV6(const std::string& domain) override;
  std::optional<std::string> GetDomain(const ip::address& addr) override;
  bool IsFakeIP(const ip::address& addr) override;
  bool SupportsIPv6() override { return supportsV6_.load(); }

  // "dns_queries", ..., "hit_rate" (absent before the first lookup).
  std::map<std::string, double> Stats() const;
  Statistics& statistics() { return *stats_; }
  std::uint32_t ttl() const;
  logger::Logger& log() { return log_; }
  std::uint16_t serverPort() const;  // the DNS server's bound port while running

 private:
  FakeDNS(config::FakeDNSConfig cfg, logger::Logger& log, Clock::duration statsInterval);

  // What Start builds: the mapper points into the pools, so they live and go together.
  struct State {
    std::unique_ptr<UnifiedPool> unified;
    std::unique_ptr<Pool> pool;  // without an IPv6 range
    std::unique_ptr<DomainMapper> mapper;
    Pool* v4() const { return unified ? unified->V4() : pool.get(); }
    bool contains(const ip::address& a) const { return unified ? unified->Contains(a) : pool->Contains(a); }
  };
  std::shared_ptr<const State> state() const;
  net::awaitable<void> logStats(std::shared_ptr<net::steady_timer> timer);

  config::FakeDNSConfig config_;
  logger::Logger& log_;
  Clock::duration statsInterval_;
  std::shared_ptr<Statistics> stats_;
  std::atomic<bool> running_{false};
  std::atomic<bool> supportsV6_{false};

  mutable std::shared_mutex mu_;  // guards the three below
  std::shared_ptr<const State> state_;
  std::unique_ptr<DNSServer> server_;
  std::shared_ptr<net::steady_timer> statsTimer_;
};

}  // namespace tovan::fakedns
