// The tunnel session over "kcp" against the test node's KCP listener, in one process.
#include <cstdio>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"
#include "client/tunnel_session.hpp"
#include "node/test_node.hpp"
#include "transport/io.hpp"
#include "transport/kcp/kcp_transport.hpp"

namespace tovan::transport::kcp {
namespace {

using net::ip::tcp;

// Serves a single connection and returns, closing the socket with its frame. The acceptor stays
// open, so the caller spawns this again for the next round.
net::awaitable<void> echoOnce(tcp::acceptor& acc) {
  auto [ec, sock] = co_await acc.async_accept(noThrow);
  if (ec) co_return;
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
    if (rec) break;
    auto [wec, wn] = co_await net::async_write(sock, net::buffer(buf.data(), n), noThrow);
    if (wec) break;
  }
}

// log is built from log_, so log_ has to stay declared before it: members are initialised in the
// order of declaration.
struct Fixture {
  Fixture() : log_(std::tmpfile()), log("debug", log_) {
    factory.registerTransport("kcp", std::make_shared<KCPTransport>());
  }
  ~Fixture() { std::fclose(log_); }
  // Hands the address back unchanged as the sole candidate, so no name lookup takes part in these
  // tests.
  client::AddressResolver noResolver() {
    return [](std::string a) -> net::awaitable<Result<std::vector<std::string>>> {
      co_return std::vector<std::string>{a};
    };
  }
  config::ClientConfig cfg(std::string server, bool encrypt) {
    config::ClientConfig c;
    c.ServerAddr = std::move(server);
    c.Token = "kcp-token";
    c.Encrypt = encrypt;
    c.Protocol = "kcp";
    return c;
  }
  net::io_context ioc;
  transport::Factory factory;
  std::FILE* log_;
  logger::Logger log;
};

socks5::Request connectTo(std::uint16_t port) {
  socks5::Request r;
  r.Command = socks5::kCmdConnect;
  r.AddressType = socks5::kAtypIPv4;
  r.Address = "127.0.0.1";
  r.Port = port;
  return r;
}

// The whole message is written before the first read, so it has to fit into what the tunnel and
// the target buffer on the way. A failure at any step comes back as the result's error.
net::awaitable<Result<std::string>> echoThrough(client::TunnelSession& s, socks5::Request req, std::string msg) {
  auto conn = co_await s.handleConnect(std::move(req));
  if (!conn) co_return conn.error();
  if (auto w = co_await (*conn)->write(net::buffer(msg)); !w) co_return w.error();
  std::string back(msg.size(), '\0');
  if (auto r = co_await transport::readFull(**conn, net::buffer(back)); !r) co_return r.error();
  (*conn)->close();
  co_return Result<std::string>(boost::system::in_place_value, std::move(back));
}

TEST(KcpTunnel, HandshakeTargetAndEchoPassTheNodesChecks) {
  Fixture f;
  tcp::acceptor echo(f.ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  // Each round gets a node of its own, so the violations and the single session checked below
  // belong to this setting of encrypt alone.
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    testnode::TestNode node(f.ioc.get_executor(), {.protocol = "kcp", .token = "kcp-token"});
    ASSERT_TRUE(node.start());
    net::co_spawn(f.ioc, echoOnce(echo), net::detached);
    const auto cfg = f.cfg(node.address(), encrypt);  // the session keeps a reference
    client::TunnelSession session(cfg, f.factory, f.noResolver(), f.log);
    auto back = runFor(f.ioc, echoThrough(session, connectTo(echo.local_endpoint().port()), big));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == big);
    EXPECT_EQ(node.violations(), std::vector<std::string>{});
    ASSERT_EQ(node.sessions().size(), 1u);
    // The node's own view of the session: an echo that came back intact would not show whether
    // encryption was really on.
    EXPECT_EQ(node.sessions()[0].encrypted, encrypt);
    node.stop();
    // Lets the handlers queued by the stop and the closed connection run before the next round.
    f.ioc.run_for(100ms);
  }
  EXPECT_EQ(KCPConnection::liveSessions(), 0u);
}

TEST(KcpTunnel, ANodeThatIsDownFailsTheHandshakeInTimeAndLeavesNothingRunning) {
  Fixture f;
  net::ip::udp::socket silent(f.ioc, {net::ip::make_address("127.0.0.1"), 0});
  // The result has to arrive between 1.5 s and 2.5 s after the start: not before the limit, which
  // would mean another failure, and at most a second late.
  const auto limit = 1500ms;
  const auto cfg = f.cfg(fmt::format("127.0.0.1:{}", silent.local_endpoint().port()), false);
  client::TunnelSession session(cfg, f.factory, f.noResolver(), f.log, {.exchangeLimit = limit});
  const auto start = Clock::now();
  // Port 9 is never contacted, because the handshake with the node fails first.
  auto r = runFor(f.ioc, echoThrough(session, connectTo(9), "x"));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(net::error::timed_out)) << r.error().text();
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 1s);
  f.ioc.run_for(100ms);
  EXPECT_EQ(KCPConnection::liveSessions(), 0u);
  // The closed session sends nothing more: what reached the silent node so far is all there is.
  silent.non_blocking(true);
  std::array<char, 1500> buf;
  boost::system::error_code ec;
  // Empties the socket's queue: receive() succeeds for each waiting datagram and ends the loop
  // with would_block once there are no more.
  for (ec = {}; !ec;) silent.receive(net::buffer(buf), 0, ec);
  // With the resend waits of 200, 300, 400, 500 and 600 ms noted in the transport test, a session
  // still alive would send again about 2.0 s after its start. This wait covers roughly 1.6 s to
  // 2.3 s, so such a datagram would be found.
  f.ioc.run_for(700ms);
  silent.receive(net::buffer(buf), 0, ec);
  EXPECT_EQ(ec, net::error::would_block);
}

}  // namespace
}  // namespace tovan::transport::kcp
