/*
 * Drives the QUIC transport against a test node in the same process, partly through a
 * TunnelSession and partly by dialling directly. All but the deadline test start a node; where
 * bytes must come back or be counted, a plain TCP echo or sink stands behind it as the
 * destination. Client, node and TCP helpers share the fixture's one io_context, so they advance
 * together while runFor drives the client coroutine. The node must be started before a session is
 * made, because the session's config takes its address.
 */
#include "transport/quic/quic_transport.hpp"

#include <cstdio>
#include <ctime>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"
#include "client/tunnel_session.hpp"
#include "node/test_node.hpp"
#include "transport/io.hpp"

namespace tovan::transport::quic {
namespace {

using net::ip::tcp;

const std::string kCerts = TOVAN_TEST_CERTS_DIR;
// Short limits let a session whose attempts fail report back well inside the time the tests give
// runFor.
constexpr client::SessionTiming kFast{.attemptLimit = 3s, .firstPause = 40ms, .exchangeLimit = 2s};

// Serves a single connection. The acceptor is held by reference and must outlive the coroutine.
// Returning destroys the socket, and that is how the client's half-close comes back to it as an
// end of stream.
net::awaitable<void> echoOnce(tcp::acceptor& acc) {
  auto [ec, sock] = co_await acc.async_accept(noThrow);
  if (ec) co_return;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
    if (rec) break;
    auto [wec, wn] = co_await net::async_write(sock, net::buffer(buf.data(), n), noThrow);
    if (wec) break;
  }
}

// Takes one connection and counts what arrives until its end.
net::awaitable<void> sinkOnce(tcp::acceptor& acc, std::string& got, bool& ended, bool& done) {
  auto [ec, sock] = co_await acc.async_accept(noThrow);
  if (ec) co_return;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
    // Appended before the error is looked at, so bytes delivered along with an error would still
    // count; at a plain end n is 0.
    got.append(buf.data(), n);
    if (rec) {
      // Only an orderly end counts; a reset leaves ended false.
      ended = rec == net::error::eof;
      break;
    }
  }
  // Set last, so whoever sees done also sees the final got and ended. A failed accept leaves it
  // false, and a poller then runs into its own bound.
  done = true;
}

class QuicTransportTest : public ::testing::Test {
 protected:
  QuicTransportTest() : log_(std::tmpfile()), logger_("debug", log_) {}
  ~QuicTransportTest() override {
    node.reset();
    std::fclose(log_);
  }

  // certName picks the .pem and .key pair. The reference returned is good until node is reset or
  // replaced. A failed start is recorded but does not stop the test.
  testnode::TestNode& startNode(const std::string& certName = "root") {
    node = std::make_unique<testnode::TestNode>(
        ioc.get_executor(), testnode::NodeOptions{.protocol = "quic",
                                                  .token = "tok",
                                                  .certFile = kCerts + "/" + certName + ".pem",
                                                  .keyFile = kCerts + "/" + certName + ".key"});
    auto port = node->start();
    EXPECT_TRUE(port) << port.error().text();
    return *node;
  }

  // Needs a started node. The DNS lookup handed in fails every time, so nothing here depends on an
  // outside resolver.
  std::unique_ptr<client::TunnelSession> session(Options options = {}, bool encrypt = true) {
    factory.registerTransport("quic", std::make_shared<QUICTransport>(options));
    cfg.ServerAddr = node->address();
    cfg.Token = "tok";
    cfg.Encrypt = encrypt;
    cfg.Protocol = "quic";
    return std::make_unique<client::TunnelSession>(
        cfg, factory, [](std::string) -> net::awaitable<Result<std::vector<std::string>>> { co_return Error("no DNS"); },
        logger_, kFast);
  }

  // Static, so the captureless coroutine lambdas in the tests can call it.
  static socks5::Request connectTo(std::uint16_t port) {
    socks5::Request r;
    r.Command = socks5::kCmdConnect;
    r.AddressType = socks5::kAtypIPv4;
    r.Address = "127.0.0.1";
    r.Port = port;
    return r;
  }

  // Declared first and so destroyed last: the node runs on its executor.
  net::io_context ioc;
  transport::Factory factory;
  config::ClientConfig cfg;
  std::FILE* log_;
  logger::Logger logger_;
  std::unique_ptr<testnode::TestNode> node;
};

// Takes the request and message by value, so they live in the coroutine frame across its
// suspensions; the session is only referenced and must outlast the call.
net::awaitable<Result<std::string>> echoThrough(client::TunnelSession& s, socks5::Request req, std::string msg) {
  auto conn = co_await s.handleConnect(std::move(req));
  if (!conn) co_return conn.error();
  if (auto w = co_await (*conn)->write(net::buffer(msg)); !w) co_return w.error();
  // The half-close ends echoOnce's read loop; without it the end expected after the echo would
  // never come.
  co_await (*conn)->shutdownSend();
  std::string back(msg.size(), '\0');
  if (auto r = co_await readFull(**conn, net::buffer(back)); !r) co_return r.error();
  // The node passes on the destination's end as the stream's end.
  char extra;
  // One read past the message: a byte here means the echo was too long, and an error other than
  // eof means the stream broke off.
  auto end = co_await (*conn)->readSome(net::buffer(&extra, 1));
  if (end || !end.error().is(net::error::eof)) co_return Error("no clean end after the echo");
  (*conn)->close();
  co_return Result<std::string>(boost::system::in_place_value, std::move(back));
}

// The handshake asks for no cipher even with encrypt on: QUIC's TLS covers the stream.
TEST_F(QuicTransportTest, CarriesATunnelSessionWithoutTheCipher) {
  auto& n = startNode();
  tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::co_spawn(ioc, echoOnce(echo), net::detached);
  std::string big(3 << 20, '\0');
  // The i / 7 term stretches the pattern's period from 256 to 896 bytes. 64 KiB is no multiple of
  // 896, so a lost or repeated buffer of that size shows up. Byte 7, for example, is 7 * 131 + 1 =
  // 918, whose low byte is 150.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  auto s = session({}, true);
  EXPECT_FALSE(s->encryptionOn());
  auto back = runFor(ioc, echoThrough(*s, connectTo(echo.local_endpoint().port()), big), 30s);
  ASSERT_TRUE(back) << back.error().text();
  // Compared as a bool, so a mismatch does not print two 3 MiB strings.
  EXPECT_TRUE(*back == big);
  EXPECT_EQ(n.violations(), std::vector<std::string>{});
  ASSERT_EQ(n.sessions().size(), 1u);
  EXPECT_FALSE(n.sessions()[0].encrypted);
  EXPECT_TRUE(n.sessions()[0].accepted);
}

// The certificate must verify against the embedded root for the fixed name; the address dialled
// (127.0.0.1, which the wrong-name certificate does list) plays no part.
TEST_F(QuicTransportTest, ANodeWithTheWrongCertificateFailsEveryAttempt) {
  struct Case {
    const char* cert;
    const char* why;
  } cases[] = {
      {"wrong-name", "The name in the certificate does not match the expected"},
      {"other-root", "The certificate issuer is unknown"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cert);
    auto& n = startNode(c.cert);
    auto s = session();
    // Port 9 is never contacted: the handshake fails before any request can be sent.
    auto conn = runFor(ioc, s->handleConnect(connectTo(9)), 20s);
    ASSERT_FALSE(conn);
    const std::string text = conn.error().text();
    // Each layer puts its text in front. The part before "failed to dial QUIC" comes from above
    // the transport; a direct dial, as in the expired-root test, starts without it.
    EXPECT_TRUE(text.starts_with("连接服务器失败: failed to dial QUIC: TLS handshake: The certificate is NOT trusted."))
        << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_EQ(n.sessions().size(), 0u);
    node.reset();
  }
}

// The name verified is the fixed one, whether the node was dialled by IPv4, IPv6 or a host name.
TEST_F(QuicTransportTest, DialsEveryAddressFormAndVerifiesTheFixedName) {
  struct Case {
    std::string listen;
    std::string dialHost;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "[::1]"}, {"127.0.0.1:0", "localhost"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.dialHost);
    // Built here rather than by startNode, which offers no way to choose the listening address.
    node = std::make_unique<testnode::TestNode>(
        ioc.get_executor(), testnode::NodeOptions{.protocol = "quic",
                                                  .token = "tok",
                                                  .certFile = kCerts + "/root.pem",
                                                  .keyFile = kCerts + "/root.key"});
    auto port = node->start(c.listen);
    ASSERT_TRUE(port) << port.error().text();
    QUICTransport t;
    auto dial = [](QUICTransport& t, std::string address) -> net::awaitable<Result<std::string>> {
      auto conn = co_await t.dial(std::move(address), Clock::now() + 5s);
      if (!conn) co_return conn.error();
      auto remote = (*conn)->remoteAddress();
      (*conn)->close();
      co_return Result<std::string>(boost::system::in_place_value, remote);
    };
    auto remote = runFor(ioc, dial(t, fmt::format("{}:{}", c.dialHost, *port)));
    ASSERT_TRUE(remote) << remote.error().text();
    // The remote address is the numeric endpoint, not the name dialled: localhost must come back
    // as 127.0.0.1.
    EXPECT_EQ(*remote, fmt::format("{}:{}", c.listen.starts_with("[") ? "[::1]" : "127.0.0.1", *port));
    node.reset();
  }
}

// Past the root's end of validity every connection fails verification.
TEST_F(QuicTransportTest, AnExpiredRootFailsVerification) {
  startNode();
  auto in2040 = [](time_t* t) -> time_t {
    time_t v = 2208988800;  // 2040-01-01, after the test root's ten years
    if (t) *t = v;
    return v;
  };
  // This clock is global to the process, so it must be put back before the test ends.
  gnutls_global_set_time_function(in2040);
  QUICTransport t;
  auto conn = runFor(ioc, t.dial(node->address(), Clock::now() + 5s));
  // Restored ahead of the assertions: a failing ASSERT returns at once and would leave later tests
  // in 2040.
  gnutls_global_set_time_function([](time_t* t) { return std::time(t); });
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("failed to dial QUIC: TLS handshake: The certificate is NOT trusted."))
      << conn.error().text();
  EXPECT_NE(conn.error().text().find("expired"), std::string::npos) << conn.error().text();
}

TEST_F(QuicTransportTest, DialGivesUpAtTheDeadlineWhenNothingAnswers) {
  // Bound but never read: datagrams are taken in without an answer or a port-unreachable error, so
  // only the deadline can end the dial.
  net::ip::udp::socket silent(ioc, {net::ip::make_address("127.0.0.1"), 0});
  QUICTransport t;
  auto started = Clock::now();
  auto conn = runFor(ioc, t.dial(fmt::format("127.0.0.1:{}", silent.local_endpoint().port()), Clock::now() + 700ms));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "failed to dial QUIC: " + Error::from(net::error::timed_out).text());
  // The 50 ms below the 700 ms deadline is slack for timing.
  EXPECT_GE(Clock::now() - started, 650ms);
}

// Keep-alive holds an idle connection open past the idle limit; without it the connection ends.
TEST_F(QuicTransportTest, KeepAliveCarriesAConnectionThroughIdlePeriods) {
  // A 150 ms keep-alive fits four times into the 600 ms idle limit; zero turns the PINGs off.
  struct Case {
    Clock::duration keepAlive;
    bool survives;
  } cases[] = {{150ms, true}, {Clock::duration::zero(), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.survives);
    startNode();
    tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
    net::co_spawn(ioc, echoOnce(echo), net::detached);
    auto s = session({.idleTimeout = 600ms, .keepAlive = c.keepAlive});
    auto run = [](client::TunnelSession& s, std::uint16_t port) -> net::awaitable<Result<std::string>> {
      auto conn = co_await s.handleConnect(connectTo(port));
      if (!conn) co_return conn.error();
      // Two and a half idle limits, so without PINGs the connection has ended before the write.
      co_await sleepFor(1500ms);
      if (auto w = co_await (*conn)->write(net::buffer(std::string("still there?"))); !w) co_return w.error();
      std::string back(12, '\0');
      if (auto r = co_await readFull(**conn, net::buffer(back)); !r) co_return r.error();
      co_return Result<std::string>(boost::system::in_place_value, back);
    };
    auto back = runFor(ioc, run(*s, echo.local_endpoint().port()));
    EXPECT_EQ(bool(back), c.survives) << (back ? *back : back.error().text());
    if (!c.survives && !back) {
      // The idle end must surface as timed_out, whichever of the session's operations meets it
      // first.
      EXPECT_TRUE(back.error().is(net::error::timed_out)) << back.error().text();
    }
    node.reset();
  }
}

// A read waits at most the read limit; the connection itself goes on.
TEST_F(QuicTransportTest, ReadFailsAfterTheReadLimitAndTheConnectionLivesOn) {
  startNode();
  tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::co_spawn(ioc, echoOnce(echo), net::detached);
  auto s = session({.readTimeout = 400ms});
  auto run = [](client::TunnelSession& s, std::uint16_t port) -> net::awaitable<Result<Clock::duration>> {
    auto conn = co_await s.handleConnect(connectTo(port));
    if (!conn) co_return conn.error();
    char c;
    auto started = Clock::now();
    // Nothing has been written, so the echo has nothing to return and only the read limit can end
    // this.
    auto r = co_await (*conn)->readSome(net::buffer(&c, 1));
    auto waited = Clock::now() - started;
    if (r || !r.error().is(net::error::timed_out)) co_return Error("the read did not time out");
    // A one-byte round trip after the timeout shows that the stream still works both ways; the
    // second read gets a fresh limit.
    if (auto w = co_await (*conn)->write(net::buffer(std::string("x"))); !w) co_return w.error();
    auto again = co_await (*conn)->readSome(net::buffer(&c, 1));
    if (!again) co_return again.error();
    co_return waited;
  };
  auto waited = runFor(ioc, run(*s, echo.local_endpoint().port()));
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_GE(*waited, 390ms);
  // Far below the default read limit of 300 s, so the 400 ms option must have taken effect.
  EXPECT_LT(*waited, 2s);
}

// close() right after the last write still gets every byte and the stream's end to the node.
TEST_F(QuicTransportTest, CloseDeliversTheLastBytesBeforeTheConnectionClose) {
  startNode();
  tcp::acceptor sink(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::string got;
  bool ended = false, done = false;
  net::co_spawn(ioc, sinkOnce(sink, got, ended, done), net::detached);
  std::string data(1 << 20, 'q');
  // The bound is generous here: a loaded sanitizer build may need seconds for the megabyte.
  auto s = session({.closeDrain = 20s});
  // done is passed by reference because sinkOnce sets it while this coroutine sleeps.
  auto run = [](client::TunnelSession& s, std::uint16_t port, std::string data,
                const bool& done) -> net::awaitable<Result<>> {
    auto conn = co_await s.handleConnect(connectTo(port));
    if (!conn) co_return conn.error();
    if (auto w = co_await (*conn)->write(net::buffer(data)); !w) co_return w.error();
    (*conn)->close();
    // Resets the unique_ptr inside the result, which destroys the QUICConnection while its bytes
    // may still be unacknowledged.
    conn->reset();  // the session lives on until its close is done
    // Keeps the io_context running so the session's driver can finish, for 2000 * 10 ms = 20 s,
    // the same as closeDrain and inside runFor's 30 s. Running out is not an error here; the
    // checks on got and ended catch it.
    for (int i = 0; i < 2000 && !done; ++i) co_await sleepFor(10ms);
    co_return Result<>{};
  };
  auto r = runFor(ioc, run(*s, sink.local_endpoint().port(), data, done), 30s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got.size(), data.size());
  // The right byte count alone would not do: the sink must also have seen the stream's end, not a
  // reset.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tovan::transport::quic
