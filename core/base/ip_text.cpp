/*
 * Turns an address into text, building the IPv6 groups here and leaving only IPv4 and mapped
 * addresses to Asio.
 */
#include "base/ip_text.hpp"

#include <array>

#include <fmt/format.h>

namespace tovan {

std::string IPText(const boost::asio::ip::address_v6& ip) {
  namespace aip = boost::asio::ip;
  if (ip.is_v4_mapped()) return aip::make_address_v4(aip::v4_mapped, ip).to_string();
  auto bytes = ip.to_bytes();
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];

  // The longest run of zero groups, the first of equal ones; a single zero group stays.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLen) {
      bestStart = start;
      bestLen = i - start;
    }
  }
  if (bestLen < 2) bestStart = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's ++i takes the last step: in 2001:db8::1 the run starts at 2 with length 5, so i
      // becomes 6, then 7.
      i += bestLen - 1;
      continue;
    }
    // No separator at the start of the text or right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string IPText(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  return IPText(ip.to_v6());
}

}  // namespace tovan
