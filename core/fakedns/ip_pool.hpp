#pragma once
// Fake address pools: IPv4 handed out in order and round again, IPv6 at random inside the
// prefix. Lock-free: any number of callers may take addresses at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/error.hpp"

namespace tovan::fakedns {

namespace ip = boost::asio::ip;

class Pool {
 public:
  // The network and broadcast addresses are never handed out, so the prefix is at most /30.
  static Result<std::unique_ptr<Pool>> New(const std::string& cidr);

  ip::address_v4 Next();
  void Release(const ip::address& addr);
  bool Contains(const ip::address& addr) const;  // network and broadcast included
  std::uint32_t Size() const { return end_ - start_ + 1; }
  std::int64_t Allocated() const { return allocated_.load(); }
  std::int64_t Available() const;

 private:
  explicit Pool(ip::network_v4 net);

  ip::network_v4 ipNet_;
  std::uint32_t start_, end_;
  std::atomic<std::uint32_t> current_;
  std::atomic<std::int32_t> allocated_{0};
};

class PoolV6 {
 public:
  static Result<std::unique_ptr<PoolV6>> New(const std::string& cidr);

  // None only when the random source fails. Not checked against the addresses in use.
  std::optional<ip::address_v6> NextV6();
  bool ContainsV6(const ip::address& addr) const;
  void ReleaseV6(const ip::address& addr);
  std::int64_t Allocated() const { return allocated_.load(); }

 private:
  explicit PoolV6(ip::network_v6 net);

  ip::network_v6 ipNet_;
  ip::address_v6::bytes_type prefix_;
  int suffixLen_;  // host bits used: min(128 - prefix length, 64)
  std::atomic<std::int64_t> allocated_{0};
};

// IPv4 and IPv6 together; an empty CIDR means no pool of that family.
class UnifiedPool {
 public:
  static Result<std::unique_ptr<UnifiedPool>> New(const std::string& v4cidr, const std::string& v6cidr,
                                                  bool preferV6);

  std::optional<ip::address_v4> NextV4();
  std::optional<ip::address_v6> NextV6();
  bool Contains(const ip::address& addr) const;
  void Release(const ip::address& addr);

  Pool* V4() const { return poolV4_.get(); }
  PoolV6* V6() const { return poolV6_.get(); }
  bool PreferV6() const { return preferV6_; }

 private:
  std::unique_ptr<Pool> poolV4_;
  std::unique_ptr<PoolV6> poolV6_;
  bool preferV6_ = false;  // stored only
};

// An IPv4 address as such, whether given as 4 bytes or IPv4-mapped.
std::optional<ip::address_v4> asV4(const ip::address& addr);

}  // namespace tovan::fakedns
