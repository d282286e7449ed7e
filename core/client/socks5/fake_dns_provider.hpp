#pragma once
// How the SOCKS5 side reaches the fake DNS service; absent while fake DNS is off.
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tovan::socks5 {

class FakeDNSProvider {
 public:
  virtual ~FakeDNSProvider() = default;
  virtual std::optional<boost::asio::ip::address_v4> Allocate(const std::string& domain) = 0;
  virtual std::optional<boost::asio::ip::address_v6> AllocateV6(const std::string& domain) = 0;
  virtual std::optional<std::string> GetDomain(const boost::asio::ip::address& ip) = 0;
  virtual bool IsFakeIP(const boost::asio::ip::address& ip) = 0;
  virtual bool SupportsIPv6() = 0;
};

}  // namespace tovan::socks5
