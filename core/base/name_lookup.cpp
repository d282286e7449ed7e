#include "base/name_lookup.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace tovan {
namespace {

Result<AddressList> systemLookup(const std::string& name) {
  boost::system::error_code ec;
  net::ip::tcp::resolver::results_type results;
  try {
    // A resolver's blocking resolve needs an io_context only to exist; nothing runs on it. One
    // per pool thread: making one costs descriptors, which may be what we are short of.
    thread_local net::io_context unused;
    net::ip::tcp::resolver resolver(unused);
    results = resolver.resolve(name, "", ec);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (ec) return Error::from(ec);
  AddressList addresses;
  addresses.reserve(results.size());
  for (const auto& entry : results) {
    // One address per socket type comes back; keep each address once, in order.
    auto addr = entry.endpoint().address();
    if (std::find(addresses.begin(), addresses.end(), addr) == addresses.end()) addresses.push_back(addr);
  }
  return addresses;
}

std::mutex sharedMu;
std::shared_ptr<NameLookup>& sharedSlot() {
  // Never destroyed: lookups abandoned at a deadline may still be running at exit.
  static auto* slot = new std::shared_ptr<NameLookup>();
  return *slot;
}

}  // namespace

SystemNameLookup::SystemNameLookup(BlockingLookup blocking, std::size_t maxThreads)
    : blocking_(blocking ? std::move(blocking) : BlockingLookup(systemLookup)), pool_(maxThreads) {}

net::awaitable<Result<AddressList>> SystemNameLookup::lookup(std::string name) {
  // Named first: g++ 12 mishandles this temporary inside a co_await expression.
  std::function<Result<AddressList>()> call = [blocking = blocking_, name] { return blocking(name); };
  auto r = co_await pool_.run(std::move(call));
  if (!r) co_return r.error().wrap(fmt::format("lookup {}", name));
  co_return std::move(*r);
}

std::shared_ptr<NameLookup> SharedNameLookup() {
  std::lock_guard lock(sharedMu);
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<SystemNameLookup>();
  return slot;
}

std::shared_ptr<NameLookup> SetSharedNameLookup(std::shared_ptr<NameLookup> lookup) {
  std::lock_guard lock(sharedMu);
  return std::exchange(sharedSlot(), std::move(lookup));
}

}  // namespace tovan
