#pragma once
// The core's configuration: one JSON document read once at start, then five environment variables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovan::config {

struct RoutingRule {
  std::string Type;
  std::string Match;
  std::string Action;
};

struct RoutingConfig {
  std::vector<RoutingRule> Rules;
  bool BuiltinMode = false;
  std::string RoutingMode;
  std::string ChineseAction;
  std::string ForeignAction;
};

struct ClientConfig {
  std::int64_t Socks5Port = 1080;
  std::string ServerAddr;
  std::string Token;
  bool Encrypt = false;
  std::string Protocol;
  std::string WSPath = "/api/v1/rpc/message";
  bool EnableUDP = true;
  std::string FakeDNS;  // the raw JSON text of "fakedns", exactly as it stood; empty when absent
  RoutingConfig Routing;
};

struct Config {
  std::string LogLevel = "info";
  ClientConfig Client;
};

struct FakeDNSConfig {
  bool Enabled = false;
  std::int64_t ListenPort = 0;
  std::string ListenAddr;
  std::string IPPool;
  std::string IPv6Pool;
  bool PreferIPv6 = false;
  std::int64_t CacheSize = 0;
  std::int64_t TTL = 0;
  bool Persist = false;
  std::string PersistPath;
};

// path empty means "config.json" in the working directory.
Result<Config> LoadConfig(const std::string& path);
FakeDNSConfig ParseFakeDNSConfig(const std::string& raw);
FakeDNSConfig GetDefaultFakeDNSConfig();

// Steps of LoadConfig, exposed for tests.
Result<> loadFromFile(const std::string& path, Config& cfg);
void loadFromEnv(Config& cfg);

}  // namespace tovan::config
