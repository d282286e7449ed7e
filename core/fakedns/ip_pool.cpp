/*
 * Hands out fake addresses from a CIDR range: IPv4 by a counter that walks the range and starts
 * over, IPv6 by random host bits under the prefix. The New functions check the CIDR before a pool
 * exists, so the other methods may rely on at least one address to give. Allocation counts are
 * hand-outs less releases and have no influence on which address comes next. UnifiedPool passes
 * each call to the pool of the address's family.
 */
#include "fakedns/ip_pool.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

namespace tovan::fakedns {
namespace {

// Go's ParseCIDR text for what does not parse at all.
Error invalidCIDR(const std::string& cidr) { return Error(fmt::format("invalid CIDR address: {}", cidr)); }

}  // namespace

std::optional<ip::address_v4> asV4(const ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4();
  if (addr.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return std::nullopt;
}

Result<std::unique_ptr<Pool>> Pool::New(const std::string& cidr) {
  boost::system::error_code ec;
  auto net = ip::make_network_v4(cidr, ec);
  if (ec) {
    // Parsed again as IPv6 only to choose the message: a valid range of the wrong family gets its
    // own error.
    ip::make_network_v6(cidr, ec);
    if (!ec) return Error("只支持IPv4地址池");
    return invalidCIDR(cidr).wrap("解析CIDR失败");
  }
  // A /31 or /32 has nothing left once the network and broadcast addresses are set aside.
  if (net.prefix_length() > 30)
    return Error(fmt::format("IPv4地址池前缀 /{} 过长，没有可分配的地址（最长 /30）", net.prefix_length()));
  return std::unique_ptr<Pool>(new Pool(net.canonical()));
}

Pool::Pool(ip::network_v4 net)
    : ipNet_(net),
      start_(net.network().to_uint() + 1),
      end_(static_cast<std::uint32_t>(net.network().to_uint() + (std::uint64_t{1} << (32 - net.prefix_length())) - 2)),
      current_(start_) {}

// An address belongs to the caller whose exchange moves current_ past it; a failed exchange means
// another caller may have been faster, and the loop reads again. In a /30 the counter goes .1, .2,
// .3, and .3 is beyond end_, so the next call resets it to .1.
ip::address_v4 Pool::Next() {
  for (;;) {
    std::uint32_t cur = current_.load();
    if (cur > end_ || cur < start_) {
      if (!current_.compare_exchange_weak(cur, start_)) continue;
      cur = start_;
    }
    if (!current_.compare_exchange_weak(cur, cur + 1)) continue;
    allocated_.fetch_add(1);
    return ip::address_v4(cur);
  }
}

// Only the count goes down; the address returns when the counter comes round. Release once per
// hand-out, as a second call would be counted again.
void Pool::Release(const ip::address& addr) {
  if (Contains(addr)) allocated_.fetch_sub(1);
}

bool Pool::Contains(const ip::address& addr) const {
  auto v4 = asV4(addr);
  if (!v4) return false;
  const std::uint32_t mask = ipNet_.netmask().to_uint();
  return (v4->to_uint() & mask) == ipNet_.network().to_uint();
}

// After a full round more may be out than the pool holds: 65534 - 65535 = -1 is reported as 0.
std::int64_t Pool::Available() const { return std::max<std::int64_t>(0, std::int64_t{Size()} - Allocated()); }

Result<std::unique_ptr<PoolV6>> PoolV6::New(const std::string& cidr) {
  boost::system::error_code ec;
  auto net = ip::make_network_v6(cidr, ec);
  if (ec) {
    ip::make_network_v4(cidr, ec);
    if (!ec) return Error("IPv6地址池需要IPv6 CIDR");
    return invalidCIDR(cidr).wrap("解析IPv6 CIDR失败");
  }
  // The random host part is drawn from 0 to 2^bits - 2: a /128 leaves an empty range.
  if (net.prefix_length() >= 128) return Error("IPv6地址池前缀 /128 过长，没有可分配的地址");
  return std::unique_ptr<PoolV6>(new PoolV6(net.canonical()));
}

// A /120 leaves 8 host bits. A /48 leaves 80, of which the low 64 are drawn and the other 16 stay
// zero.
PoolV6::PoolV6(ip::network_v6 net)
    : ipNet_(net), prefix_(net.network().to_bytes()), suffixLen_(std::min(128 - net.prefix_length(), 64)) {}

std::optional<ip::address_v6> PoolV6::NextV6() {
  // Uniform over [0, 2^bits - 2]: draw bits at random and refuse the one value above the range.
  const std::uint64_t mask = suffixLen_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << suffixLen_) - 1;
  std::uint64_t r = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return std::nullopt;
    // For a /120 the mask is 0xff, and 0xff itself is drawn again. With no host bits r would equal
    // the mask for ever, which is why New refuses a /128.
    r &= mask;
  } while (r == mask);
  auto bytes = prefix_;
  // The lowest byte of r goes to byte 15 and the highest to byte 8. OR leaves the prefix bits
  // alone, as r is zero above the host bits.
  for (int i = 0; i < 8; ++i) bytes[15 - i] |= static_cast<std::uint8_t>(r >> (8 * i));
  allocated_.fetch_add(1);
  return ip::address_v6(bytes);
}

bool PoolV6::ContainsV6(const ip::address& addr) const {
  auto v6 = addr.is_v4() ? ip::make_address_v6(ip::v4_mapped, addr.to_v4()) : addr.to_v6();
  auto b = v6.to_bytes();
  const int len = ipNet_.prefix_length();
  for (int bit = 0; bit < len; ++bit) {
    // Bits count from the most significant: bit 9 is in byte 1 at shift 6.
    const int byte = bit / 8, shift = 7 - bit % 8;
    if (((b[byte] >> shift) & 1) != ((prefix_[byte] >> shift) & 1)) return false;
  }
  return true;
}

void PoolV6::ReleaseV6(const ip::address& addr) {
  if (ContainsV6(addr)) allocated_.fetch_sub(1);
}

Result<std::unique_ptr<UnifiedPool>> UnifiedPool::New(const std::string& v4cidr, const std::string& v6cidr,
                                                      bool preferV6) {
  auto pool = std::make_unique<UnifiedPool>();
  pool->preferV6_ = preferV6;
  if (!v4cidr.empty()) {
    auto p = Pool::New(v4cidr);
    if (!p) return p.error().wrap("创建IPv4池失败");
    pool->poolV4_ = std::move(*p);
  }
  if (!v6cidr.empty()) {
    auto p = PoolV6::New(v6cidr);
    if (!p) return p.error().wrap("创建IPv6池失败");
    pool->poolV6_ = std::move(*p);
  }
  if (!pool->poolV4_ && !pool->poolV6_) return Error("至少需要提供IPv4或IPv6地址池");
  return pool;
}

std::optional<ip::address_v4> UnifiedPool::NextV4() {
  if (!poolV4_) return std::nullopt;
  return poolV4_->Next();
}

std::optional<ip::address_v6> UnifiedPool::NextV6() {
  if (!poolV6_) return std::nullopt;
  return poolV6_->NextV6();
}

bool UnifiedPool::Contains(const ip::address& addr) const {
  // An IPv4-mapped address is settled here: without an IPv4 pool the answer is false and the IPv6
  // pool is not asked.
  if (asV4(addr)) return poolV4_ && poolV4_->Contains(addr);
  return poolV6_ && poolV6_->ContainsV6(addr);
}

void UnifiedPool::Release(const ip::address& addr) {
  if (asV4(addr)) {
    if (poolV4_) poolV4_->Release(addr);
  } else if (poolV6_) {
    poolV6_->ReleaseV6(addr);
  }
}

}  // namespace tovan::fakedns
