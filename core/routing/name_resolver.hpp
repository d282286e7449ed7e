#pragma once
// How the router asks for a name's addresses: the operating system's resolver by default,
// a table in tests, so no test resolves a real name.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.hpp"

namespace tovan::routing {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // All addresses of name, in the order the resolver gives them; never blocks the caller's thread.
  virtual net::awaitable<Result<std::vector<net::ip::address>>> lookup(std::string name) = 0;
};

// getaddrinfo on a small pool of its own: Asio's async_resolve runs every lookup of an
// io_context on one hidden thread, so one slow name would hold up all the others.
class SystemNameResolver final : public NameResolver {
 public:
  explicit SystemNameResolver(std::size_t threads = 4);
  ~SystemNameResolver() override;
  SystemNameResolver(const SystemNameResolver&) = delete;
  SystemNameResolver& operator=(const SystemNameResolver&) = delete;

  net::awaitable<Result<std::vector<net::ip::address>>> lookup(std::string name) override;

 private:
  net::thread_pool pool_;
};

}  // namespace tovan::routing
