#pragma once
// One parsed SOCKS5 request.
#include <cstdint>
#include <string>

namespace tovan::socks5 {

inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

struct Request {
  std::uint8_t Version = 5;
  std::uint8_t Command = 0;
  std::uint8_t AddressType = 0;
  std::string Address;  // dotted IPv4, RFC 5952 IPv6 text, or the domain's bytes as received
  std::uint16_t Port = 0;
};

}  // namespace tovan::socks5
