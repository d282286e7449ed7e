#include "transport/tcp_dialer.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/name_lookup.hpp"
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

std::optional<unsigned short> parsePort(const std::string& text) {
  unsigned short port = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// Through the core's shared lookup, which runs lookups side by side; at the deadline the caller
// goes on at once and a lookup still running is left to finish on its own.
net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(HostPort hp, Clock::time_point deadline) {
  auto port = parsePort(hp.port);
  if (!port) co_return Error(fmt::format("lookup port {}: unknown port", hp.port));
  boost::system::error_code ec;
  auto ip = net::ip::make_address(hp.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, *port)};

  auto lookup = SharedNameLookup();
  auto addresses = co_await withDeadline(lookup->lookup(hp.host), deadline);
  if (!addresses) co_return addresses.error();
  if (addresses->empty()) co_return Error(fmt::format("lookup {}: no such host", hp.host));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& addr : *addresses) endpoints.emplace_back(addr, *port);
  co_return endpoints;
}

// Each address in turn. Opening the socket is a step of its own, so running out of descriptors
// reads as the system says it ("Too many open files").
net::awaitable<Result<>> connect(tcp::socket& socket, std::vector<tcp::endpoint> endpoints) {
  boost::system::error_code last;
  for (const auto& ep : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (socket.open(ep.protocol(), last); last) continue;
    // Said now, the connect needs no switch of its own and the stream made later none either.
    socket.non_blocking(true, ignored);
    auto [ec] = co_await socket.async_connect(ep, noThrow);
    if (!ec) co_return Result<>{};
    last = ec;
    if (ec == net::error::operation_aborted) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return Error::from(last);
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
  if (!endpoints) co_return endpoints.error().wrap(context);
  tcp::socket socket(connectionStrand(co_await net::this_coro::executor));
  auto r = co_await withDeadline(connect(socket, std::move(*endpoints)), deadline);
  if (!r) co_return r.error().wrap("connect").wrap(context);
  setNodeOptions(socket);
  co_return std::move(socket);
}

}  // namespace tovan::transport
