/*
 * Hands out fake addresses for names and finds the name again from the address. Each mapping lives
 * in a forward map, a reverse map, a recency list and an index into that list; all are changed
 * together under one lock, so a mapping is either in all of them or in none. A store first looks
 * for an existing mapping, then makes room, draws an address and drops whoever still holds it.
 * Lookups that hit move the mapping to the front of the list, and eviction takes from the back.
 */
#include "fakedns/domain_mapper.hpp"

namespace tovan::fakedns {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One class serves both forms: without an IPv6 pool the IPv6 half simply stays empty.
class Mapper final : public DomainMapper {
 public:
  // The factories below set exactly one of the two pools, and unified_ being null is the test for
  // IPv4-only mode. A limit of zero or less becomes kDefaultCacheSize.
  Mapper(Pool* v4, UnifiedPool* unified, std::int64_t maxSize, std::shared_ptr<Statistics> stats)
      : v4_(v4), unified_(unified), maxSize_(maxSize <= 0 ? kDefaultCacheSize : static_cast<std::size_t>(maxSize)),
        stats_(std::move(stats)) {}

  std::optional<ip::address_v4> Store(const std::string& domain) override {
    std::unique_lock lock(mu_);
    if (auto it = toV4_.find(domain); it != toV4_.end()) {
      touch(domain, false);
      return it->second;
    }
    // The oldest mapping goes before an address is drawn, so its address is released first. If the
    // draw then fails, that mapping is still gone.
    if (lru_.size() >= maxSize_) evictOldest();
    std::optional<ip::address_v4> addr;
    if (unified_) addr = unified_->NextV4();
    else addr = v4_->Next();
    if (!addr) return std::nullopt;
    // The sequence has come round to an address another name still holds: that mapping goes
    // first, or the address would lead back to the wrong name.
    if (auto held = fromV4_.find(addr->to_uint()); held != fromV4_.end()) evict(held->second, false);
    toV4_[domain] = *addr;
    fromV4_[addr->to_uint()] = domain;
    lru_.push_front({domain, false, *addr, {}, SteadyClock::now()});
    // List iterators stay valid while other entries are added, moved or erased, so they can be
    // kept in the index.
    index_[key(domain, false)] = lru_.begin();
    return addr;
  }

  std::optional<ip::address_v6> StoreV6(const std::string& domain) override {
    if (!unified_) return std::nullopt;
    std::unique_lock lock(mu_);
    if (auto it = toV6_.find(domain); it != toV6_.end()) {
      touch(domain, true);
      return it->second;
    }
    // The limit covers both families in one list, so storing an IPv6 mapping can push out an IPv4
    // one.
    if (lru_.size() >= maxSize_) evictOldest();
    auto addr = unified_->NextV6();
    if (!addr) return std::nullopt;
    if (auto held = fromV6_.find(*addr); held != fromV6_.end()) evict(held->second, true);
    toV6_[domain] = *addr;
    fromV6_[*addr] = domain;
    lru_.push_front({domain, true, {}, *addr, SteadyClock::now()});
    index_[key(domain, true)] = lru_.begin();
    return addr;
  }

  std::optional<ip::address_v4> GetIP(const std::string& domain) override {
    std::unique_lock lock(mu_);  // a hit reorders the list
    auto it = toV4_.find(domain);
    if (it == toV4_.end()) return std::nullopt;
    touch(domain, false);
    return it->second;
  }

  std::optional<ip::address_v6> GetIPv6(const std::string& domain) override {
    std::unique_lock lock(mu_);
    auto it = toV6_.find(domain);
    if (it == toV6_.end()) return std::nullopt;
    touch(domain, true);
    return it->second;
  }

  std::optional<std::string> GetDomain(const ip::address& addr) override {
    // The exclusive lock is needed even for this lookup, as touch changes the list. The name is
    // returned as a copy, since another thread may evict the entry once the lock is gone.
    std::unique_lock lock(mu_);
    std::string domain;
    bool v6 = false;
    if (auto v4 = asV4(addr)) {
      auto it = fromV4_.find(v4->to_uint());
      if (it == fromV4_.end()) return std::nullopt;
      domain = it->second;
    } else {
      auto it = fromV6_.find(addr.to_v6());
      if (it == fromV6_.end()) return std::nullopt;
      domain = it->second;
      v6 = true;
    }
    touch(domain, v6);
    return domain;
  }

  std::size_t Size() const override {
    // Nothing is reordered here, so a shared lock is enough.
    std::shared_lock lock(mu_);
    return toV4_.size() + toV6_.size();
  }

 private:
  struct Entry {
    std::string domain;
    bool isIPv6;
    ip::address_v4 ipv4;
    ip::address_v6 ipv6;
    SteadyClock::time_point timestamp;
  };
  using List = std::list<Entry>;

  // A name can hold both families at once, so they need separate keys, "a.test:v4" and
  // "a.test:v6", and each ages on its own.
  static std::string key(const std::string& domain, bool v6) { return domain + (v6 ? ":v6" : ":v4"); }

  void touch(const std::string& domain, bool v6) {
    auto it = index_.find(key(domain, v6));
    if (it == index_.end()) return;
    // splice relinks the node without copying it, so the iterator in index_ remains correct.
    lru_.splice(lru_.begin(), lru_, it->second);
    it->second->timestamp = SteadyClock::now();
  }

  void evictOldest() {
    if (lru_.empty()) return;
    Entry& e = lru_.back();
    evict(std::string(e.domain), e.isIPv6);
  }

  // Drops one mapping and gives its address back to the pool's count.
  void evict(std::string domain, bool v6) {
    // domain is passed by value because callers hand in strings held by the containers themselves,
    // such as held->second, and the erasures below destroy those.
    auto it = index_.find(key(domain, v6));
    if (it == index_.end()) return;
    const Entry& e = *it->second;
    ip::address addr;
    if (v6) {
      addr = e.ipv6;
      toV6_.erase(domain);
      fromV6_.erase(e.ipv6);
    } else {
      addr = e.ipv4;
      toV4_.erase(domain);
      fromV4_.erase(e.ipv4.to_uint());
    }
    // e refers into this node, so its address was copied to addr beforehand. The index entry goes
    // last because it supplies the iterator erased here.
    lru_.erase(it->second);
    index_.erase(it);
    if (unified_) unified_->Release(addr);
    else v4_->Release(addr);
    stats_->MappingEvicted.fetch_add(1);
    stats_->IPRecycled.fetch_add(1);
  }

  // The pools are not owned and must outlive the mapper.
  Pool* v4_;
  UnifiedPool* unified_;
  const std::size_t maxSize_;
  std::shared_ptr<Statistics> stats_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ip::address_v4> toV4_;
  std::unordered_map<std::uint32_t, std::string> fromV4_;
  std::unordered_map<std::string, ip::address_v6> toV6_;
  std::map<ip::address_v6, std::string> fromV6_;
  List lru_;  // front: most recently used
  std::unordered_map<std::string, List::iterator> index_;
};

}  // namespace

std::unique_ptr<DomainMapper> NewMapper(Pool& pool, std::int64_t maxSize, std::shared_ptr<Statistics> stats) {
  return std::make_unique<Mapper>(&pool, nullptr, maxSize, std::move(stats));
}

std::unique_ptr<DomainMapper> NewMapperV6(UnifiedPool& pool, std::int64_t maxSize, std::shared_ptr<Statistics> stats) {
  return std::make_unique<Mapper>(nullptr, &pool, maxSize, std::move(stats));
}

}  // namespace tovan::fakedns
