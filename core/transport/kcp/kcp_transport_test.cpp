/*
 * Drives the KCP transport over real loopback UDP sockets: against an echoing node, through a
 * relay that drops and reorders datagrams, and against a bound socket that never answers. Client
 * code runs as a coroutine that stores its outcome in a local of the test, while the test body
 * turns the io_context in 100 ms slices until that outcome appears or the slices run out. Several
 * tests then let the context run a little longer and expect the count of live sessions to be zero,
 * because closing finishes in handlers queued on it.
 */
#include "transport/kcp/kcp_transport.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lossy_udp_relay.hpp"
#include "node/kcp_listener.hpp"
#include "transport/io.hpp"

namespace tovan::transport::kcp {
namespace {

using testsupport::LossyUdpRelay;

// The i * 31 term repeats every 256 bytes, so i >> 11 shifts the values every 2048 bytes and a
// block that lands in the wrong place shows up. With salt 3, v[0] is 3, v[1] is 34 and v[2048] is
// 4, not 3 again.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11) + salt);
  return v;
}

// Ends at the first failed read or write, the peer's close included, and then closes its own side.
net::awaitable<void> echo(testnode::ConnectionPtr conn) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await conn->readSome(net::buffer(buf));
    if (!n) break;
    if (!co_await conn->write(net::buffer(buf.data(), *n))) break;
  }
  conn->close();
}

// The violation callback captures this, so the object has to stay where it was built for as long
// as the listener can call it. Port 0 lets the system pick a free port, which listen() hands back
// for the endpoint.
struct EchoNode {
  explicit EchoNode(net::io_context& ioc) {
    listener = testnode::makeKcpListener(ioc.get_executor(), {"kcp"}, [this](std::string v) { violations.push_back(v); });
    auto port = listener->listen("127.0.0.1:0");
    EXPECT_TRUE(port);
    endpoint = udp::endpoint(net::ip::make_address("127.0.0.1"), *port);
    net::co_spawn(ioc, listener->run(echo), logEscaped("echo node"));
  }
  ~EchoNode() { listener->close(); }
  std::shared_ptr<testnode::NodeListener> listener;
  udp::endpoint endpoint;
  std::vector<std::string> violations;
};

std::string text(const udp::endpoint& ep) { return fmt::format("127.0.0.1:{}", ep.port()); }

// Writes data and reads the echo back at once, as a relay would.
net::awaitable<Result<std::vector<std::uint8_t>>> roundTrip(Connection& conn, const std::vector<std::uint8_t>& data) {
  // Both lambdas capture by reference, which holds because they and their captures live in this
  // coroutine's frame until the joint wait below is over.
  auto writer = [&]() -> net::awaitable<Result<>> {
    for (std::size_t off = 0; off < data.size(); off += 16 * 1024) {
      auto n = std::min<std::size_t>(16 * 1024, data.size() - off);
      if (auto w = co_await conn.write(net::buffer(data.data() + off, n)); !w) co_return w.error();
    }
    co_return Result<>{};
  };
  auto reader = [&]() -> net::awaitable<Result<std::vector<std::uint8_t>>> {
    std::vector<std::uint8_t> got(data.size());
    if (auto r = co_await readFull(conn, net::buffer(got)); !r) co_return r.error();
    co_return got;
  };
  // Both halves run at once, since the echo comes back while data is still going out and would
  // otherwise fill the buffers on the way. Errors are returned, not thrown, so a failed writer
  // does not cancel the reader; the caller's deadline bounds that case.
  auto [w, r] = co_await (writer() && reader());
  if (!w) co_return w.error();
  co_return r;
}

TEST(KCPTransport, EchoIsIntactThroughLossAndReordering) {
  struct Case {
    double loss, reorder;
    std::size_t bytes;
  };
  for (auto c : {Case{0, 0, 1 << 20}, Case{0.1, 0.05, 4 << 20}, Case{0.3, 0.1, 1 << 20}}) {
    SCOPED_TRACE(c.loss);
    net::io_context ioc;
    {
      EchoNode node(ioc);
      auto relay = std::make_shared<LossyUdpRelay>(ioc.get_executor(), node.endpoint,
                                                   LossyUdpRelay::Options{c.loss, c.reorder, 11});
      relay->start();
      const auto data = pattern(c.bytes, 3);
      std::optional<Result<std::vector<std::uint8_t>>> result;
      std::size_t largest = 0;
      net::co_spawn(ioc, [&]() -> net::awaitable<void> {
        KCPTransport t;
        auto conn = co_await t.dial(text(relay->endpoint()), Clock::now() + 5s);
        if (!conn) {
          result = conn.error();
          co_return;
        }
        result = co_await withDeadline(roundTrip(**conn, data), Clock::now() + 100s);
        largest = static_cast<KCPConnection&>(**conn).largestDatagramSent();
        (*conn)->close();
      }, logEscaped("client"));
      // 1200 slices of 100 ms make 120 s, longer than the 100 s deadline inside, so a stalled
      // transfer reports its own error before this loop gives up.
      for (int i = 0; i < 1200 && !result; ++i) ioc.run_for(100ms);
      ASSERT_TRUE(result);
      ASSERT_TRUE(*result) << result->error().text();
      EXPECT_TRUE(**result == data);
      EXPECT_LE(largest, 1350u);
      EXPECT_LE(relay->largestDatagram(), 1350u);  // both directions
      EXPECT_EQ(largest, 1350u);                   // a bulk transfer fills datagrams to the MTU
      // Without a dropped datagram the lossy cases would pass without having tested recovery.
      if (c.loss > 0) {
        EXPECT_GT(relay->dropped(), 0u);
      }
      EXPECT_TRUE(node.violations.empty());
      relay->stop();
    }
    ioc.run_for(200ms);
    EXPECT_EQ(KCPConnection::liveSessions(), 0u);
  }
}

TEST(KCPTransport, DialToNothingSucceedsAndTheDeadLinkEndsTheSession) {
  net::io_context ioc;
  // A bound socket that never answers: datagrams vanish as to a node that is down.
  udp::socket silent(ioc, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  SessionOptions opts;
  // Five resends end the session, which keeps the wait near 2 s and puts the number into the error
  // text checked below.
  opts.arq.deadLink = 5;
  std::optional<Result<std::size_t>> read;
  Clock::duration took{};
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    KCPTransport t(opts);
    auto conn = co_await t.dial(text(silent.local_endpoint()), Clock::now() + 5s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto start = Clock::now();
    const std::uint8_t hello[] = {1, 2, 3};
    // The write succeeds although nobody answers: it does not wait for an acknowledgement. The
    // failure reaches the caller through the read.
    EXPECT_TRUE(co_await (*conn)->write(net::buffer(hello)));
    std::uint8_t buf[16];
    read = co_await (*conn)->readSome(net::buffer(buf));
    took = Clock::now() - start;
  }, logEscaped("client"));
  for (int i = 0; i < 200 && !read; ++i) ioc.run_for(100ms);
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_NE(read->error().text().find("after 5 resends"), std::string::npos) << read->error().text();
  EXPECT_LT(took, 5s);  // 200+300+400+500+600 ms of RTO
  ioc.run_for(100ms);
  EXPECT_EQ(KCPConnection::liveSessions(), 0u);
}

TEST(KCPTransport, ASilentNodeEndsAnIdleSessionAndCloseEndsAPendingRead) {
  struct Case {
    bool closeIt;
  };
  for (auto c : {Case{false}, Case{true}}) {
    net::io_context ioc;
    udp::socket silent(ioc, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    SessionOptions opts;
    opts.idleLimit = 500ms;
    std::optional<Result<std::size_t>> read;
    // Held outside the coroutine so that the test body can close the connection while the read is
    // still waiting.
    std::unique_ptr<Connection> conn;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
      KCPTransport t(opts);
      auto d = co_await t.dial(text(silent.local_endpoint()), Clock::now() + 5s);
      if (!d) co_return;
      conn = std::move(*d);
      std::uint8_t buf[16];
      read = co_await conn->readSome(net::buffer(buf));
    }, logEscaped("client"));
    // Long enough for the dial and the start of the read, yet well under the 500 ms idle limit, so
    // in the second case the close is what ends the read.
    ioc.run_for(100ms);
    if (c.closeIt) {
      ASSERT_TRUE(conn);
      conn->close();
    }
    for (int i = 0; i < 50 && !read; ++i) ioc.run_for(100ms);
    ASSERT_TRUE(read);
    ASSERT_FALSE(*read);
    const auto want = c.closeIt ? net::error::operation_aborted : net::error::timed_out;
    EXPECT_TRUE(read->error().is(want)) << read->error().text();
    conn.reset();  // from outside the strand: the close is queued on it
    // A context that ran out of work is stopped, and run_for() would then return at once without
    // running the queued close.
    ioc.restart();
    ioc.run_for(100ms);
    EXPECT_EQ(KCPConnection::liveSessions(), 0u);
  }
}

TEST(KCPTransport, AReadDeadlineCancelsTheWaitAndLeavesTheSessionUsable) {
  net::io_context ioc;
  EchoNode node(ioc);
  bool done = false;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    KCPTransport t;
    auto conn = co_await t.dial(text(node.endpoint), Clock::now() + 5s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    std::uint8_t buf[8];
    (*conn)->setReadDeadline(Clock::now() + 100ms);
    // Nothing was sent, so there is no echo to read and the deadline is the one way out.
    auto r = co_await (*conn)->readSome(net::buffer(buf));
    EXPECT_TRUE(!r && r.error().is(net::error::timed_out));
    (*conn)->setReadDeadline(Clock::time_point::max());
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    EXPECT_TRUE(co_await (*conn)->write(net::buffer(ping)));
    std::uint8_t back[4];
    EXPECT_TRUE(co_await readFull(**conn, net::buffer(back)));
    EXPECT_EQ(std::memcmp(back, ping, 4), 0);
    done = true;
  }, logEscaped("client"));
  for (int i = 0; i < 50 && !done; ++i) ioc.run_for(100ms);
  EXPECT_TRUE(done);
}

// Dialled from a coroutine on a plain executor of a multi-threaded io_context: the session gets a
// strand of its own, and reads and writes from the caller hop onto it.
TEST(KCPTransport, ACallerOffTheSessionsStrandIsCarriedOver) {
  net::io_context nodeIo;
  EchoNode node(nodeIo);
  // The node's 20 s outlast the client pool's 15 s, so the echo side does not disappear in the
  // middle of a transfer.
  std::thread nodeThread([&] { nodeIo.run_for(20s); });
  net::io_context ioc(3);
  // Atomic because a pool thread sets it.
  std::atomic<bool> done = false;
  const auto data = pattern(512 * 1024, 9);
  net::co_spawn(ioc.get_executor(), [&]() -> net::awaitable<void> {
    KCPTransport t;
    auto conn = co_await t.dial(text(node.endpoint), Clock::now() + 5s);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_FALSE(co_await net::this_coro::executor == (*conn)->executor());
    auto back = co_await roundTrip(**conn, data);
    EXPECT_TRUE(back && *back == data);
    (*conn)->close();
    done = true;
  }, logEscaped("client"));
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { ioc.run_for(15s); });
  // The pool threads return once the client context has no work left, or after 15 s. The node's
  // context is stopped and its thread joined after that, before the node is destroyed on this
  // thread.
  for (auto& p : pool) p.join();
  EXPECT_TRUE(done);
  nodeIo.stop();
  nodeThread.join();
}

TEST(KCPTransport, BadAddressesFailTheDial) {
  net::io_context ioc;
  // No port, an unclosed bracket, and a name under the reserved .invalid domain, which does not
  // resolve.
  for (std::string addr : {"127.0.0.1", "[::1", "no-such-host.invalid:1"}) {
    SCOPED_TRACE(addr);
    // The previous address left the context out of work and therefore stopped.
    ioc.restart();
    // Empty means the dial has not returned yet, which has to be told apart from a dial that
    // failed.
    std::optional<bool> ok;
    net::co_spawn(ioc, [&]() -> net::awaitable<void> {
      KCPTransport t;
      auto conn = co_await t.dial(addr, Clock::now() + 5s);
      ok = bool(conn);
    }, logEscaped("client"));
    for (int i = 0; i < 100 && !ok; ++i) ioc.run_for(100ms);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
  }
}

}  // namespace
}  // namespace tovan::transport::kcp
