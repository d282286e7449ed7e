#include "transport/tcp_dialer.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/worker_pool.hpp"

namespace tovan::transport {
namespace {

using tcp = net::ip::tcp;

constexpr int kKeepAliveSeconds = 30;

// A plain integer socket option, for the keep-alive timings Asio has no type for.
template <int Level, int Name>
class IntOption {
 public:
  explicit IntOption(int value) : value_(value) {}
  template <class Protocol> int level(const Protocol&) const { return Level; }
  template <class Protocol> int name(const Protocol&) const { return Name; }
  template <class Protocol> const int* data(const Protocol&) const { return &value_; }
  template <class Protocol> std::size_t size(const Protocol&) const { return sizeof(value_); }

 private:
  int value_;
};

struct Lookup {
  explicit Lookup(const net::any_io_executor& ex) : wake(ex) {}
  net::steady_timer wake;
  bool done = false;
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

net::awaitable<void> runLookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, noThrow);
  lookup->ec = ec;
  for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
  lookup->done = true;
  lookup->wake.cancel();
}

std::optional<tcp::endpoint> numericEndpoint(const HostPort& hp) {
  boost::system::error_code ec;
  auto addr = net::ip::make_address(hp.host, ec);
  unsigned short port = 0;
  auto [end, err] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (ec || err != std::errc() || end != hp.port.data() + hp.port.size()) return std::nullopt;
  return tcp::endpoint(addr, port);
}

// getaddrinfo cannot be interrupted, so at the deadline the lookup is left to finish on its own
// rather than awaited.
net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(HostPort hp, Clock::time_point deadline) {
  if (auto ep = numericEndpoint(hp)) co_return std::vector<tcp::endpoint>{*ep};
  auto ex = co_await net::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->wake.expires_at(deadline);
  net::co_spawn(ex, runLookup(lookup, hp.host, hp.port), logEscaped{"resolve"});
  co_await lookup->wake.async_wait(noThrow);
  if (!lookup->done) {
    auto cs = co_await net::this_coro::cancellation_state;
    co_return Error::from(cs.cancelled() != net::cancellation_type::none ? net::error::operation_aborted
                                                                          : net::error::timed_out);
  }
  if (lookup->ec) co_return Error::from(lookup->ec);
  co_return std::move(lookup->endpoints);
}

net::awaitable<Result<>> connect(tcp::socket& socket, std::vector<tcp::endpoint> endpoints) {
  auto [ec, ep] = co_await net::async_connect(socket, endpoints, noThrow);
  if (ec) co_return Error::from(ec);
  co_return Result<>{};
}

void setNodeOptions(tcp::socket& socket) {
  boost::system::error_code ignored;  // as in Go, a refused option does not fail the dial
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveSeconds), ignored);
  socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveSeconds), ignored);
#endif
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  auto bad = [&](const char* why) { return Error(fmt::format("address {}: {}", address, why)); };
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  if (address.find(':') != colon) return bad("too many colons in address");
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

net::any_io_executor connectionStrand(const net::any_io_executor& ex) {
  if (WorkerPool::RunsAlone(ex)) return ex;
  if (ex.target<net::strand<net::any_io_executor>>() || ex.target<net::strand<net::io_context::executor_type>>())
    return ex;
  return net::make_strand(ex);
}

net::awaitable<Result<tcp::socket>> dialTcp(std::string address, Clock::time_point deadline) {
  auto context = fmt::format("dial tcp {}", address);
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error().wrap(context);
  auto endpoints = co_await resolve(std::move(*hp), deadline);
  if (!endpoints) co_return endpoints.error().wrap("lookup").wrap(context);
  tcp::socket socket(connectionStrand(co_await net::this_coro::executor));
  auto r = co_await withDeadline(connect(socket, std::move(*endpoints)), deadline);
  if (!r) co_return r.error().wrap("connect").wrap(context);
  setNodeOptions(socket);
  co_return std::move(socket);
}

}  // namespace tovan::transport
