#include "transport/quic/quic_transport.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "certs/tls_config.hpp"
#include "transport/tcp_dialer.hpp"

namespace tovan::transport::quic {
namespace {

constexpr Clock::duration kDialLimit = 30s;

struct Lookup {
  explicit Lookup(const net::any_io_executor& ex) : wake(ex) {}
  net::steady_timer wake;
  bool done = false;
  boost::system::error_code ec;
  std::vector<udp::endpoint> endpoints;
};

net::awaitable<void> runLookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  udp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, noThrow);
  lookup->ec = ec;
  for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
  lookup->done = true;
  lookup->wake.cancel();
}

// The session hands over addresses; a name (when DNS-over-HTTPS gave none) goes to the system's
// resolver, whose lookup is left to finish on its own at the deadline.
net::awaitable<Result<udp::endpoint>> resolve(const std::string& address, Clock::time_point deadline) {
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  std::uint16_t port = 0;
  auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  boost::system::error_code ec;
  auto ip = net::ip::make_address(hp->host, ec);
  if (!ec && perr == std::errc() && end == hp->port.data() + hp->port.size()) co_return udp::endpoint(ip, port);

  auto ex = co_await net::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->wake.expires_at(deadline);
  net::co_spawn(ex, runLookup(lookup, hp->host, hp->port), logEscaped{"resolve"});
  co_await lookup->wake.async_wait(noThrow);
  if (!lookup->done) co_return Error::from(net::error::timed_out).wrap("lookup " + hp->host);
  if (lookup->ec) co_return Error::from(lookup->ec).wrap("lookup " + hp->host);
  if (lookup->endpoints.empty()) co_return Error("no address").wrap("lookup " + hp->host);
  // UDP cannot try one address after another the way a TCP connect does: like Go's
  // ResolveUDPAddr, take the first IPv4 address, else the first.
  for (const auto& ep : lookup->endpoints)
    if (ep.address().is_v4()) co_return ep;
  co_return lookup->endpoints.front();
}

}  // namespace

net::awaitable<Result<std::unique_ptr<Connection>>> QUICTransport::dial(std::string address,
                                                                         Clock::time_point deadline) {
  auto tls = certs::GetTovanClientTLSConfig();
  if (!tls) co_return tls.error().wrap("failed to get TLS config");
  deadline = std::min(deadline, Clock::now() + kDialLimit);
  const char* kDialFailed = "failed to dial QUIC";

  auto peer = co_await resolve(address, deadline);
  if (!peer) co_return peer.error().wrap(kDialFailed);
  // The socket, the session's timers and its driver all live on the dialling coroutine's executor.
  auto ex = co_await net::this_coro::executor;
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(peer->protocol(), ec);
  if (!ec) socket->connect(*peer, ec);
  if (ec) co_return Error::from(ec).wrap(fmt::format("dial udp {}", address)).wrap(kDialFailed);

  auto session = std::make_shared<QuicSession>(QuicSession::Role::client, socket, *peer, options_);
  if (auto r = session->initClient(tls->roots, tls->serverName); !r) co_return r.error().wrap(kDialFailed);
  session->start(true);
  auto open = co_await session->waitOpen(deadline);
  if (!open) {
    if (session->handshakeDone()) {
      session->abort("failed to open stream");
      co_return open.error().wrap("failed to open stream");
    }
    session->abort("connection closed");
    co_return open.error().wrap(kDialFailed);
  }
  co_return std::make_unique<QUICConnection>(std::move(session));
}

}  // namespace tovan::transport::quic
