#pragma once
// Decides per destination whether it is tunnelled ("proxy"), connected directly ("direct") or
// refused ("block"): by the built-in Chinese/foreign sets and a mode, or by configured rules.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "routing/ip_network.hpp"
#include "routing/name_resolver.hpp"

namespace tovan::routing {

inline constexpr std::string_view kDirect = "direct";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kBlock = "block";

inline constexpr std::string_view kAllProxy = "all_proxy";
inline constexpr std::string_view kChinaProxy = "china_proxy";
inline constexpr std::string_view kForeignDirect = "foreign_direct";

// One of the three actions, exactly as written.
bool IsValid(std::string_view action);

class Router;

// resolver: nullptr means the core's shared lookup (the operating system's resolver), taken
// only when the router can need it.
std::unique_ptr<Router> NewBuiltinRouterWithMode(std::string mode, logger::Logger& log,
                                                 std::shared_ptr<NameResolver> resolver = nullptr);
std::unique_ptr<Router> NewBuiltinRouter(std::string chineseAction, std::string foreignAction,
                                         logger::Logger& log,
                                         std::shared_ptr<NameResolver> resolver = nullptr);
std::unique_ptr<Router> NewRouter(config::RoutingConfig config, logger::Logger& log,
                                  std::shared_ptr<NameResolver> resolver = nullptr);

class Router {
 public:
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // destination: an address, optionally with ":port" or as "[v6]:port". Returns "direct",
  // "proxy", "block" or a rule's action text as configured. Never fails; safe for concurrent
  // callers, since nothing in the router changes after it is built.
  net::awaitable<std::string> Route(std::string destination) const {
    return builtinMode_ ? routeBuiltin(std::move(destination)) : routeRules(std::move(destination));
  }

  bool builtinMode() const { return builtinMode_; }
  const std::string& builtinModeType() const { return builtinModeType_; }
  const std::string& chineseAction() const { return chineseAction_; }
  const std::string& foreignAction() const { return foreignAction_; }

 private:
  enum class RuleKind { kIP, kDomain, kGeoIP, kOther };
  enum class GeoMatch { kCn, kNotCn, kNone };
  struct CompiledRule {
    RuleKind kind = RuleKind::kOther;
    std::optional<IPNetwork> network;  // "ip" rules whose CIDR compiled
    std::string suffix;                // "domain" rules "*.S": ".S"
    GeoMatch geo = GeoMatch::kNone;
  };

  Router(logger::Logger& log, std::shared_ptr<NameResolver> resolver);
  void compileRules();  // CIDRs parsed once; an invalid one is logged and never matches
  net::awaitable<std::string> routeBuiltin(std::string target) const;
  net::awaitable<std::string> routeRules(std::string target) const;
  net::awaitable<bool> matchGeoIPByLookup(GeoMatch geo, std::string host) const;

  friend std::unique_ptr<Router> NewBuiltinRouterWithMode(std::string, logger::Logger&,
                                                          std::shared_ptr<NameResolver>);
  friend std::unique_ptr<Router> NewBuiltinRouter(std::string, std::string, logger::Logger&,
                                                  std::shared_ptr<NameResolver>);
  friend std::unique_ptr<Router> NewRouter(config::RoutingConfig, logger::Logger&,
                                           std::shared_ptr<NameResolver>);

  config::RoutingConfig config_;
  logger::Logger& logger_;
  std::shared_ptr<NameResolver> resolver_;
  std::vector<CompiledRule> rules_;  // parallel to config_.Rules
  bool builtinMode_ = false;
  std::string builtinModeType_;
  std::string chineseAction_;
  std::string foreignAction_;
  std::string unknownAction_;
};

}  // namespace tovan::routing
