#pragma once
// An IPv4 or IPv6 network parsed from CIDR text, and the address test the routes use.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tovan::routing {

namespace net = boost::asio;

// IPv4-mapped IPv6 addresses are treated as the IPv4 address they carry.
net::ip::address unmapped(const net::ip::address& address);

// An IP literal (IPv4, or IPv6 without a zone), or nothing; never allocates.
std::optional<net::ip::address> parseIP(std::string_view text);

class IPNetwork {
 public:
  // "a.b.c.d/n" or "v6/n"; host bits may be set, as with Go's ParseCIDR.
  static std::optional<IPNetwork> parse(std::string_view cidr);

  bool contains(const net::ip::address& address) const;
  bool isV4() const { return v4_; }
  unsigned prefixLength() const { return prefix_; }
  // The first and last IPv4 address as integers; only for IPv4 networks.
  std::uint32_t firstV4() const;
  std::uint32_t lastV4() const;

 private:
  bool v4_ = true;
  unsigned prefix_ = 0;
  std::array<unsigned char, 16> bytes_{};  // IPv4 uses the first four
};

}  // namespace tovan::routing
