/*
 * Picks the action for a destination in one of two ways, fixed when a factory function builds the
 * router. The built-in way checks the host's root domain against the compiled-in sets, then falls
 * back to the address, looking the name up if needed. The rule way walks the configured rules in
 * order and takes the first match, with "proxy" when none fits. Both strip the port first and
 * treat a failed lookup as an ordinary outcome, not an error.
 */
#include "routing/router.hpp"

#include <fmt/format.h>

#include "base/ip_text.hpp"

#include "routing/builtin_sets.hpp"

namespace tovan::routing {
namespace {

// Drops a port: "host:port" and "[v6]:port" lose it, a bare IPv6 address keeps all its groups.
std::string_view cutPort(std::string_view target) {
  if (target.starts_with('[')) {
    auto close = target.find(']');
    // "[::1]:443" and "[::1]" both give "::1". Text with anything else after the bracket is
    // returned whole and then fails to parse as an address.
    if (close != std::string_view::npos && (close + 1 == target.size() || target[close + 1] == ':'))
      return target.substr(1, close - 1);
    return target;
  }
  auto colon = target.find(':');
  // Exactly one colon means a port: "a.com:443" gives "a.com", while "2001:db8::1" has more and is
  // kept.
  if (colon != std::string_view::npos && target.find(':', colon + 1) == std::string_view::npos)
    return target.substr(0, colon);
  return target;
}

// A name without a dot, such as "localhost", does not count as a domain. The built-in way gives it
// the unknown action; a geoip rule skips the sets and goes straight to a lookup.
bool isDomain(std::string_view host, const std::optional<net::ip::address>& ip) {
  return !ip && host.find('.') != std::string_view::npos;
}

// The last two labels; the sets hold two-label names only.
std::string_view rootDomain(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return name;
  auto before = name.rfind('.', last - 1);
  return before == std::string_view::npos ? name : name.substr(before + 1);
}

// One mode: the actions for Chinese and for foreign destinations, and the text logged when it is
// enabled.
struct ModeRow {
  std::string_view mode, chinese, foreign, description;
};
constexpr ModeRow kModes[] = {
    {kAllProxy, kProxy, kProxy, "全部流量代理"},
    {kChinaProxy, kProxy, kDirect, "中国网站代理，国外网站直连"},
    {kForeignDirect, kDirect, kProxy, "中国网站直连，国外网站代理"},
};
// Used for an unknown mode name. It acts as foreign_direct, and builtinModeType() then reports
// that name, not the one passed in.
constexpr ModeRow kDefaultMode = {kForeignDirect, kDirect, kProxy, "默认模式: 中国直连，国外代理"};

}  // namespace

bool IsValid(std::string_view action) { return action == kDirect || action == kProxy || action == kBlock; }

Router::Router(logger::Logger& log, std::shared_ptr<NameResolver> resolver)
    : logger_(log), resolver_(std::move(resolver)) {
  initBuiltinSets();
}

void Router::compileRules() {
  rules_.clear();
  rules_.reserve(config_.Rules.size());
  for (const auto& rule : config_.Rules) {
    // Every rule gets an entry, even one of an unknown type, which stays kOther and matches
    // nothing. Skipping one would shift the indexes that routeRules uses for both vectors.
    CompiledRule& c = rules_.emplace_back();
    if (rule.Type == "ip") {
      c.kind = RuleKind::kIP;
      c.network = IPNetwork::parse(rule.Match);
      if (!c.network) logger_.warn("无效的IP网络格式: {}", rule.Match);
    } else if (rule.Type == "domain") {
      c.kind = RuleKind::kDomain;
      if (rule.Match.starts_with("*.")) c.suffix = rule.Match.substr(1);
    } else if (rule.Type == "geoip") {
      c.kind = RuleKind::kGeoIP;
      // The comparison is exact: "CN" becomes kNone, and the rule cannot match.
      c.geo = rule.Match == "cn" ? GeoMatch::kCn : rule.Match == "!cn" ? GeoMatch::kNotCn : GeoMatch::kNone;
    }
  }
}

// The target is taken by value because host is a view into it that must stay valid across the
// co_await.
net::awaitable<std::string> Router::routeBuiltin(std::string target) const {
  // This mode answers before anything touches resolver_, which may be null here.
  if (builtinModeType_ == kAllProxy) {
    logger_.debug("全部代理模式: {} -> proxy", target);
    co_return std::string(kProxy);
  }
  std::string_view host = cutPort(target);
  auto ip = parseIP(host);
  if (isDomain(host, ip)) {
    // The sets come before the lookup, so a listed name costs no DNS query.
    auto root = rootDomain(host);
    if (isChineseDomain(root)) {
      logger_.debug("内置路由 [中国域名]: {} -> {}", host, chineseAction_);
      co_return chineseAction_;
    }
    if (isForeignDomain(root)) {
      logger_.debug("内置路由 [国外域名]: {} -> {}", host, foreignAction_);
      co_return foreignAction_;
    }
    auto addresses = co_await resolver_->lookup(std::string(host));
    if (!addresses || addresses->empty()) {
      logger_.debug("内置路由 [域名解析失败]: {} -> {}", host, unknownAction_);
      co_return unknownAction_;
    }
    // The first address alone decides, so a name with both Chinese and foreign addresses follows
    // the resolver's order. An IPv6 address in first place counts as foreign unless it is
    // IPv4-mapped.
    const auto& first = addresses->front();
    if (isChineseIP(first)) {
      logger_.debug("内置路由 [域名->中国IP]: {}({}) -> {}", host, IPText(first), chineseAction_);
      co_return chineseAction_;
    }
    logger_.debug("内置路由 [域名->国外IP]: {}({}) -> {}", host, IPText(first), foreignAction_);
    co_return foreignAction_;
  }
  if (ip) {
    if (isChineseIP(*ip)) {
      logger_.debug("内置路由 [中国IP]: {} -> {}", host, chineseAction_);
      co_return chineseAction_;
    }
    logger_.debug("内置路由 [国外IP]: {} -> {}", host, foreignAction_);
    co_return foreignAction_;
  }
  logger_.debug("内置路由 [无效地址]: {} -> {}", host, unknownAction_);
  co_return unknownAction_;
}

net::awaitable<std::string> Router::routeRules(std::string target) const {
  std::string_view host = cutPort(target);
  auto ip = parseIP(host);
  // The first match wins, so a broad rule hides the narrower ones after it.
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const auto& rule = config_.Rules[i];
    const auto& c = rules_[i];
    bool matched = false;
    switch (c.kind) {
      case RuleKind::kIP:
        matched = ip && c.network && c.network->contains(*ip);  // a name is never resolved here
        break;
      case RuleKind::kDomain:
        // "*.S" is S and its subdomains, not every name ending in the letters of S.
        matched = host == rule.Match ||
                  (!c.suffix.empty() && (host == std::string_view(c.suffix).substr(1) || host.ends_with(c.suffix)));
        break;
      case RuleKind::kGeoIP:
        if (c.geo == GeoMatch::kNone) break;  // can never match: not worth a lookup
        if (isDomain(host, ip)) {
          auto root = rootDomain(host);
          // The break leaves the whole switch, not just the if, so a listed name skips the address
          // test and the lookup.
          if (isChineseDomain(root)) { matched = c.geo == GeoMatch::kCn; break; }
          if (isForeignDomain(root)) { matched = c.geo == GeoMatch::kNotCn; break; }
        }
        if (ip)
          matched = isChineseIP(*ip) == (c.geo == GeoMatch::kCn);
        else
          matched = co_await matchGeoIPByLookup(c.geo, std::string(host));
        break;
      case RuleKind::kOther:
        break;
    }
    if (matched) {
      logger_.debug("路由匹配: {} -> {} (规则: {})", target, rule.Action, rule.Match);
      co_return rule.Action;
    }
  }
  logger_.debug("路由默认: {} -> proxy", target);
  co_return std::string(kProxy);
}

net::awaitable<bool> Router::matchGeoIPByLookup(GeoMatch geo, std::string host) const {
  auto addresses = co_await resolver_->lookup(host);
  // A failed lookup matches neither "cn" nor "!cn", so routing moves on to the next rule.
  if (!addresses || addresses->empty()) {
    logger_.debug("无法解析域名: {}", host);
    co_return false;
  }
  const auto& first = addresses->front();
  logger_.debug("域名 {} 解析为IP: {}", host, IPText(first));
  co_return isChineseIP(first) == (geo == GeoMatch::kCn);
}

std::unique_ptr<Router> NewBuiltinRouterWithMode(std::string mode, logger::Logger& log,
                                                 std::shared_ptr<NameResolver> resolver) {
  ModeRow row = kDefaultMode;
  for (const auto& m : kModes)
    if (m.mode == mode) row = m;
  // Every mode but all_proxy can reach a lookup, so those need a resolver.
  if (!resolver && row.mode != kAllProxy) resolver = SharedNameLookup();
  // std::make_unique cannot reach the private constructor; this function can, as a friend.
  std::unique_ptr<Router> r(new Router(log, std::move(resolver)));
  r->builtinMode_ = true;
  r->builtinModeType_ = row.mode;
  r->chineseAction_ = row.chinese;
  r->foreignAction_ = row.foreign;
  // Destinations that cannot be classified share the foreign action: direct under china_proxy,
  // proxy in the other modes.
  r->unknownAction_ = row.mode == kChinaProxy ? kDirect : kProxy;
  log.info("内置路由模式已启用: {} - {}", mode, row.description);
  return r;
}

std::unique_ptr<Router> NewBuiltinRouter(std::string chineseAction, std::string foreignAction,
                                         logger::Logger& log, std::shared_ptr<NameResolver> resolver) {
  // builtinModeType_ stays empty for this router, so the all_proxy shortcut does not apply and an
  // unlisted name needs the resolver.
  if (!resolver) resolver = SharedNameLookup();
  std::unique_ptr<Router> r(new Router(log, std::move(resolver)));
  r->builtinMode_ = true;
  r->chineseAction_ = std::move(chineseAction);
  r->foreignAction_ = std::move(foreignAction);
  r->unknownAction_ = kProxy;
  log.info("内置路由器已启用 - 中国: {}, 国外: {}", r->chineseAction_, r->foreignAction_);
  return r;
}

std::unique_ptr<Router> NewRouter(config::RoutingConfig config, logger::Logger& log,
                                  std::shared_ptr<NameResolver> resolver) {
  // Only geoip rules use the resolver, so without them it may stay null. The scan has to run
  // before config is moved from.
  bool needsLookup = false;
  for (const auto& rule : config.Rules) needsLookup |= rule.Type == "geoip";
  if (!resolver && needsLookup) resolver = SharedNameLookup();
  std::unique_ptr<Router> r(new Router(log, std::move(resolver)));
  r->config_ = std::move(config);
  // compileRules reads config_, so it must follow the move above.
  r->compileRules();
  return r;
}

}  // namespace tovan::routing
