#pragma once
// Resolves the node's host name over DNS-over-HTTPS (JSON form), with a short cache.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"

namespace tovan::doh {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // empty when the text has none
  bool isIP = false;
};
// Splits "host:port" / "[v6]:port"; a text that does not split is all host ("[2001:db8::1]",
// "node.example"). Fails only when there is no host at all ("", ":443").
Result<HostPort> ParseHostPort(std::string_view address);

struct ResolverOptions {
  std::string endpoint;                    // empty: the compiled-in public endpoint
  std::string caFile;                      // empty: the system's trusted roots
  std::function<Clock::time_point()> now;  // the cache's clock; empty: Clock::now
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});
  // Every coroutine that calls it must have ended; queries still running are cut short.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // All addresses of a host, A records before AAAA records. Safe to call from many coroutines
  // at once; the caller resumes on its own executor.
  net::awaitable<Result<std::vector<std::string>>> ResolveHost(std::string host);
  // The node's dialable "ip:port" texts ("[v6]:port" for IPv6), IPv4 first.
  net::awaitable<Result<std::vector<std::string>>> ResolveAddrAll(std::string address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Resolver> NewResolver(ResolverOptions options = {});

}  // namespace tovan::doh
