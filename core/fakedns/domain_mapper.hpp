#pragma once
// Name <-> fake address maps under a least-recently-used limit. Shared by the DNS server, the
// SOCKS5 connections and the UDP relays on every thread, so each mapper has its own lock; the
// data path only reaches it for a fake address or a DNS query.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "fakedns/ip_pool.hpp"

namespace tovan::fakedns {

struct Statistics {
  std::atomic<std::uint64_t> DNSQueries{0}, DNSResponses{0}, DNSErrors{0};
  std::atomic<std::uint64_t> MappingHits{0}, MappingMisses{0};
  std::atomic<std::uint64_t> MappingEvicted{0}, IPRecycled{0};
};

inline constexpr int kDefaultCacheSize = 10000;

class DomainMapper {
 public:
  virtual ~DomainMapper() = default;
  virtual std::optional<ip::address_v4> Store(const std::string& domain) = 0;
  virtual std::optional<ip::address_v6> StoreV6(const std::string& domain) = 0;
  virtual std::optional<ip::address_v4> GetIP(const std::string& domain) = 0;
  virtual std::optional<ip::address_v6> GetIPv6(const std::string& domain) = 0;
  virtual std::optional<std::string> GetDomain(const ip::address& addr) = 0;
  virtual std::size_t Size() const = 0;  // IPv4 mappings plus IPv6 ones
};

// IPv4 only, from a Pool; StoreV6 gives none.
std::unique_ptr<DomainMapper> NewMapper(Pool& pool, std::int64_t maxSize, std::shared_ptr<Statistics> stats);
// Both families from a UnifiedPool; maxSize counts the two together.
std::unique_ptr<DomainMapper> NewMapperV6(UnifiedPool& pool, std::int64_t maxSize, std::shared_ptr<Statistics> stats);

}  // namespace tovan::fakedns
