#pragma once
// The core's one way of asking the operating system for a name's addresses: the router, the TCP
// dialer under every transport and direct connections all come here, so lookups run side by
// side and each result comes back on the executor of the coroutine that asked.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/blocking_pool.hpp"

namespace tovan {

using AddressList = std::vector<net::ip::address>;

class NameLookup {
 public:
  virtual ~NameLookup() = default;
  // All addresses of name, in the order the resolver gives them. Never blocks the caller's
  // thread; a cancelled caller resumes at once with operation_aborted.
  virtual net::awaitable<Result<AddressList>> lookup(std::string name) = 0;
};

// getaddrinfo (through Asio's blocking resolver) on a pool that grows with demand. Asio's
// async_resolve would run every lookup of an io_context on one hidden thread, one after another.
class SystemNameLookup final : public NameLookup {
 public:
  using BlockingLookup = std::function<Result<AddressList>(const std::string& name)>;
  static constexpr std::size_t kMaxThreads = 256;

  // blocking: the call that runs on the pool; empty means the operating system's resolver.
  explicit SystemNameLookup(BlockingLookup blocking = {}, std::size_t maxThreads = kMaxThreads);

  net::awaitable<Result<AddressList>> lookup(std::string name) override;
  std::size_t threads() const { return pool_.threads(); }

 private:
  BlockingLookup blocking_;
  BlockingPool pool_;
};

// The process-wide lookup, made on first use and kept until the process exits.
std::shared_ptr<NameLookup> SharedNameLookup();
// Replaces it (tests: a slow or scripted resolver); returns the one it replaced.
std::shared_ptr<NameLookup> SetSharedNameLookup(std::shared_ptr<NameLookup> lookup);

}  // namespace tovan
