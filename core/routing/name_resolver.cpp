/*
 * Runs the blocking system lookup on a thread pool of its own, so a waiting coroutine does not
 * hold up its caller's thread.
 */
#include "routing/name_resolver.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace tovan::routing {
namespace {

net::awaitable<Result<std::vector<net::ip::address>>> resolveBlocking(std::string name) {
  net::ip::tcp::resolver resolver(co_await net::this_coro::executor);
  boost::system::error_code ec;
  // The empty service leaves the port unset, as only the addresses are kept, in the resolver's
  // order.
  auto results = resolver.resolve(name, "", ec);
  if (ec) co_return Error::from(ec).wrap(fmt::format("resolve {}", name));
  std::vector<net::ip::address> addresses;
  addresses.reserve(results.size());
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

}  // namespace

SystemNameResolver::SystemNameResolver(std::size_t threads) : pool_(threads) {}

SystemNameResolver::~SystemNameResolver() {
  // Stopping drops lookups that have not started; joining then waits for those already running, so
  // destruction can block that long.
  pool_.stop();
  pool_.join();
}

net::awaitable<Result<std::vector<net::ip::address>>> SystemNameResolver::lookup(std::string name) {
  // co_spawn hands the result back on the caller's executor and keeps it busy meanwhile.
  co_return co_await net::co_spawn(pool_, resolveBlocking(std::move(name)), net::use_awaitable);
}

}  // namespace tovan::routing
