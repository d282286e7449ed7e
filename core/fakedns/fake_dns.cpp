/*
 * Turns names into fake addresses and back, for the DNS server and for callers of the provider
 * interface. Start builds pools, mapper and server and publishes them together; lookups take a
 * shared pointer to that state and use it without holding mu_. running_ is the gate: Start sets it
 * once the state is in place, Stop clears it first, and a lookup that finds it false returns empty
 * and counts nothing. The mapper shares the Statistics object that Stats and the periodic log line
 * read.
 */
#include "fakedns/fake_dns.hpp"

#include <future>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "fakedns/dns_server.hpp"

namespace tovan::fakedns {
namespace {

// Fully qualified names end in a dot and others do not; dropping it gives both one mapping. Only
// one dot goes: "a.." becomes "a.".
std::string withoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

std::shared_ptr<FakeDNS> FakeDNS::New(config::FakeDNSConfig cfg, logger::Logger& log, Clock::duration statsInterval) {
  return std::shared_ptr<FakeDNS>(new FakeDNS(std::move(cfg), log, statsInterval));
}

FakeDNS::FakeDNS(config::FakeDNSConfig cfg, logger::Logger& log, Clock::duration statsInterval)
    : config_(std::move(cfg)), log_(log), statsInterval_(statsInterval), stats_(std::make_shared<Statistics>()) {}

FakeDNS::~FakeDNS() = default;

std::uint32_t FakeDNS::ttl() const {
  // The wire holds 32 bits, and resolvers treat values above 2^31 - 1 as 0.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(config_.TTL, 0, std::numeric_limits<std::int32_t>::max()));
}

// The returned pointer keeps pools and mapper alive for its holder after the lock is gone, even if
// a later Start replaces them. Null until a Start has succeeded.
std::shared_ptr<const FakeDNS::State> FakeDNS::state() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::uint16_t FakeDNS::serverPort() const {
  std::shared_lock lock(mu_);
  return server_ ? server_->port() : 0;
}

Result<> FakeDNS::Start(net::any_io_executor ex, const std::string& listenAddress) {
  if (running_) return Error("FakeDNS already running");
  std::unique_lock lock(mu_);
  // Built aside in locals, so that a failure on the way returns with the members untouched and
  // running_ still false.
  auto st = std::make_shared<State>();
  bool v6 = !config_.IPv6Pool.empty();
  if (v6) {
    auto pool = UnifiedPool::New(config_.IPPool, config_.IPv6Pool, config_.PreferIPv6);
    if (!pool) return pool.error().wrap("创建统一IP池失败");
    st->unified = std::move(*pool);
    st->mapper = NewMapperV6(*st->unified, config_.CacheSize, stats_);
  } else {
    auto pool = Pool::New(config_.IPPool);
    if (!pool) return pool.error().wrap("创建IPv4池失败");
    st->pool = std::move(*pool);
    st->mapper = NewMapper(*st->pool, config_.CacheSize, stats_);
  }
  auto server = std::make_unique<DNSServer>(*this);
  // Unlike a listen failure that is only logged, a server that is not serving is not a start.
  if (auto r = server->Start(ex, listenAddress); !r) return r.error().wrap("启动DNS服务器失败");
  state_ = std::move(st);
  server_ = std::move(server);
  supportsV6_ = v6;
  running_ = true;
  log_.info("FakeDNS服务启动: {}", listenAddress);
  // With a strand for the timer, the logging task and the cancel posted by Stop never touch it at
  // the same time.
  statsTimer_ = std::make_shared<net::steady_timer>(net::make_strand(ex));
  net::co_spawn(statsTimer_->get_executor(), logStats(statsTimer_), logEscaped{"FakeDNS::logStats"});
  return {};
}

Result<> FakeDNS::Stop() {
  // The exchange lets one caller through; a second Stop returns at once.
  if (!running_.exchange(false)) return {};
  std::unique_ptr<DNSServer> server;
  std::shared_ptr<net::steady_timer> timer;
  {
    // Not held while the server stops: its loop may be inside a lookup that needs the lock.
    std::unique_lock lock(mu_);
    server = std::move(server_);
    timer = std::exchange(statsTimer_, nullptr);
  }
  if (server) {
    if (auto r = server->Stop(); !r) {
      log_.error("停止DNS服务器失败: {}", r.error());
      std::unique_lock lock(mu_);
      // Put back so that a server which failed to stop stays owned and serverPort still reports
      // it.
      server_ = std::move(server);
    }
  }
  // running_ is already false here, so a task that has yet to enter its loop ends there and does
  // not depend on the cancel.
  if (timer) net::post(timer->get_executor(), [timer] { timer->cancel(); });
  log_.info("FakeDNS服务已停止");
  return {};
}

std::optional<ip::address_v4> FakeDNS::Allocate(const std::string& domain) {
  if (!running_) return std::nullopt;
  auto st = state();
  if (!st) return std::nullopt;
  auto name = withoutTrailingDot(domain);
  // Looking first is what tells a hit from a miss. Store also returns the address a name already
  // has, so a name mapped between the two calls keeps it.
  if (auto hit = st->mapper->GetIP(name)) {
    stats_->MappingHits.fetch_add(1);
    return hit;
  }
  stats_->MappingMisses.fetch_add(1);
  auto ip = st->mapper->Store(name);
  if (ip) log_.debug("FakeDNS: 分配 {} -> {}", name, ip->to_string());
  else log_.warn("无法为域名 {} 分配IP", name);
  return ip;
}

std::optional<ip::address_v6> FakeDNS::AllocateV6(const std::string& domain) {
  if (!running_ || !supportsV6_) return std::nullopt;
  auto st = state();
  if (!st) return std::nullopt;
  auto name = withoutTrailingDot(domain);
  if (auto hit = st->mapper->GetIPv6(name)) {
    stats_->MappingHits.fetch_add(1);
    return hit;
  }
  stats_->MappingMisses.fetch_add(1);
  auto ip = st->mapper->StoreV6(name);
  if (ip) log_.debug("FakeDNS(IPv6): 分配 {} -> {}", name, ip->to_string());
  else log_.warn("无法为域名 {} 分配IPv6地址", name);
  return ip;
}

std::optional<std::string> FakeDNS::GetDomain(const ip::address& addr) {
  if (!running_) return std::nullopt;
  auto st = state();
  // An address outside the pools moves neither counter; one inside the range but unmapped counts
  // as a miss.
  if (!st || !st->contains(addr)) return std::nullopt;
  auto domain = st->mapper->GetDomain(addr);
  if (domain) stats_->MappingHits.fetch_add(1);
  else stats_->MappingMisses.fetch_add(1);
  return domain;
}

// Tests the range and not the table: an address never handed out is fake too.
bool FakeDNS::IsFakeIP(const ip::address& addr) {
  if (!running_) return false;
  auto st = state();
  return st && st->contains(addr);
}

std::map<std::string, double> FakeDNS::Stats() const {
  std::map<std::string, double> m;
  const auto& s = *stats_;
  m["dns_queries"] = static_cast<double>(s.DNSQueries.load());
  m["dns_responses"] = static_cast<double>(s.DNSResponses.load());
  m["dns_errors"] = static_cast<double>(s.DNSErrors.load());
  const auto hits = s.MappingHits.load(), misses = s.MappingMisses.load();
  m["mapping_hits"] = static_cast<double>(hits);
  m["mapping_misses"] = static_cast<double>(misses);
  m["mapping_evicted"] = static_cast<double>(s.MappingEvicted.load());
  m["ip_recycled"] = static_cast<double>(s.IPRecycled.load());
  // running_ is not asked, so the totals stay readable after Stop. The pool figures cover IPv4 and
  // are absent when there is only an IPv6 range.
  if (auto st = state()) {
    m["mapping_total"] = static_cast<double>(st->mapper->Size());
    if (auto* pool = st->v4()) {
      m["ip_allocated"] = static_cast<double>(pool->Allocated());
      m["ip_available"] = static_cast<double>(pool->Available());
    }
  }
  if (hits + misses > 0) m["hit_rate"] = static_cast<double>(hits) / static_cast<double>(hits + misses) * 100;
  return m;
}

net::awaitable<void> FakeDNS::logStats(std::shared_ptr<net::steady_timer> timer) {
  // Holds itself alive for the task's life; Stop cancels the timer.
  auto self = shared_from_this();
  while (running_) {
    timer->expires_after(statsInterval_);
    auto [ec] = co_await timer->async_wait(noThrow);
    if (ec || !running_) break;
    auto s = Stats();
    const double allocated = s.count("ip_allocated") ? s["ip_allocated"] : 0;
    // Allocated counts hand-outs and can exceed the pool size: 65535 allocated with 0 available
    // gives a total of 65535, and so 100%.
    const double total = allocated + (s.count("ip_available") ? s["ip_available"] : 0);
    // Before the first lookup there is no hit rate: shown as 0.
    log_.debug("FakeDNS统计: 映射={}, 命中率={:.1f}%, 池使用={:.1f}%", static_cast<std::uint64_t>(s["mapping_total"]),
               s.count("hit_rate") ? s["hit_rate"] : 0.0, total > 0 ? allocated / total * 100 : 0.0);
  }
}

}  // namespace tovan::fakedns
