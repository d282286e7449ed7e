#pragma once
// Resolves the node's host name over DNS-over-HTTPS (JSON form), with a short cache.
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"

namespace tovan::doh {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  bool isIP = false;
};
// Splits "host:port" / "[v6]:port"; fails on text that has no port.
Result<HostPort> ParseHostPort(std::string_view address);

struct ResolverOptions {
  std::string endpoint;  // empty: the compiled-in public endpoint
  std::string caFile;    // empty: the system's trusted roots
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // All addresses of a host, A records before AAAA records.
  net::awaitable<Result<std::vector<std::string>>> ResolveHost(std::string host);
  // The node's dialable "ip:port" texts ("[v6]:port" for IPv6), IPv4 first.
  net::awaitable<Result<std::vector<std::string>>> ResolveAddrAll(std::string address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovan::doh
