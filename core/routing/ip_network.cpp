/*
 * Parses IP literals and CIDR text and tests addresses against the resulting network. A network
 * keeps its address bytes as written, host bits included, and the prefix length is applied when an
 * address is tested or the IPv4 range is computed. Mapped addresses are unwrapped before the
 * families are compared.
 */
#include "routing/ip_network.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tovan::routing {
namespace {

// Longer than any IPv6 literal: anything this long is a name.
constexpr std::size_t kMaxIPText = 46;

// Compares the leading bits only: whole bytes first, then the rest under a mask. With 33 bits that
// is four bytes plus the top bit of the fifth (mask 0x80).
bool prefixEqual(const unsigned char* a, const unsigned char* b, unsigned bits) {
  unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  // Without this return a full-length prefix would read past the end, such as a[4] for an IPv4
  // /32.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Shifting a 32-bit value by 32 is undefined, so /32 gets its own case.
std::uint32_t hostMaskV4(unsigned prefix) { return prefix >= 32 ? 0u : 0xFFFFFFFFu >> prefix; }

}  // namespace

net::ip::address unmapped(const net::ip::address& address) {
  // The conversion below throws for an address that is not mapped, so the test has to come first.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address;
}

std::optional<net::ip::address> parseIP(std::string_view text) {
  // The >= leaves room for the terminator: at most 45 characters and a '\0' fill the 46 bytes.
  if (text.empty() || text.size() >= kMaxIPText) return std::nullopt;
  // A zone ("fe80::1%eth0") names an interface, not an address a rule could hold.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  // A string_view need not be terminated, but the parsers called here take a C string.
  char buf[kMaxIPText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // Pick the family up front: make_address tries IPv6 first, a wasted parse for every IPv4.
  boost::system::error_code ec;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = net::ip::make_address_v4(static_cast<const char*>(buf), ec);
    if (ec) return std::nullopt;
    return net::ip::address(v4);
  }
  auto v6 = net::ip::make_address_v6(static_cast<const char*>(buf), ec);
  if (ec) return std::nullopt;
  return net::ip::address(v6);
}

std::optional<IPNetwork> IPNetwork::parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseIP(cidr.substr(0, slash));
  auto digits = cidr.substr(slash + 1);
  if (!address || digits.empty()) return std::nullopt;
  unsigned prefix = 0;
  // Reading into an unsigned refuses "-1" and "+8", an overflow sets ec, and the end check refuses
  // leftovers as in "8x".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;

  IPNetwork network;
  network.v4_ = address->is_v4();
  network.prefix_ = prefix;
  if (network.v4_) {
    if (prefix > 32) return std::nullopt;
    auto b = address->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), network.bytes_.begin());
  } else {
    if (prefix > 128) return std::nullopt;
    network.bytes_ = address->to_v6().to_bytes();
  }
  return network;
}

bool IPNetwork::contains(const net::ip::address& address) const {
  auto a = unmapped(address);
  if (a.is_v4() != v4_) return false;
  if (v4_) return prefixEqual(a.to_v4().to_bytes().data(), bytes_.data(), prefix_);
  return prefixEqual(a.to_v6().to_bytes().data(), bytes_.data(), prefix_);
}

std::uint32_t IPNetwork::firstV4() const {
  std::uint32_t base = (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
                       (std::uint32_t{bytes_[2]} << 8) | bytes_[3];
  return base & ~hostMaskV4(prefix_);
}

std::uint32_t IPNetwork::lastV4() const { return firstV4() | hostMaskV4(prefix_); }

}  // namespace tovan::routing
