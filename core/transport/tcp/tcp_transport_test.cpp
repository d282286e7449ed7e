#include "transport/tcp/tcp_transport.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"
#include "base/name_lookup.hpp"
#include "transport/tcp_dialer.hpp"

namespace tovan::transport::tcp {
namespace {

using net::ip::tcp;

tcp::acceptor listenLocal(net::io_context& io) { return tcp::acceptor(io, {net::ip::make_address("127.0.0.1"), 0}); }

std::string addressOf(const tcp::acceptor& a) { return fmt::format("127.0.0.1:{}", a.local_endpoint().port()); }

// A dialled connection and the acceptor's end of it.
struct Dialled {
  std::unique_ptr<Connection> conn;
  tcp::socket peer;
};

net::awaitable<std::optional<Dialled>> dialAndAccept(TCPTransport& transport, tcp::acceptor& acceptor,
                                                     std::string address) {
  auto accepted = acceptor.async_accept(noThrow);
  auto conn = co_await transport.dial(address, Clock::now() + 5s);
  auto [aec, peer] = co_await std::move(accepted);
  if (!conn || aec) {
    ADD_FAILURE() << "dial or accept failed: " << (conn ? aec.message() : conn.error().text());
    co_return std::nullopt;
  }
  co_return Dialled{std::move(*conn), std::move(peer)};
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string address;
    std::optional<HostPort> want;
  };
  std::vector<Case> cases = {
      {"198.51.100.1:443", HostPort{"198.51.100.1", "443"}},
      {"[2001:db8::1]:443", HostPort{"2001:db8::1", "443"}},
      {"node.example:80", HostPort{"node.example", "80"}},
      {"node.example", std::nullopt},
      {"2001:db8::1:443", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1:443", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.address);
    ASSERT_EQ(bool(got), c.want.has_value()) << c.address;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.address;
    EXPECT_EQ(got->port, c.want->port) << c.address;
  }
}

net::awaitable<void> dialsAndCarriesBytes(tcp::acceptor& acceptor, std::string address) {
  TCPTransport transport;
  auto dialled = co_await dialAndAccept(transport, acceptor, address);
  if (!dialled) co_return;
  auto& [conn, peer] = *dialled;

  auto& sock = dynamic_cast<TCPConnection&>(*conn).socket();
  tcp::no_delay noDelay;
  net::socket_base::keep_alive keepAlive;
  sock.get_option(noDelay);
  sock.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
#ifdef TCP_KEEPINTVL
  int interval = 0;
  socklen_t len = sizeof(interval);
  ::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(interval, 30);
#endif
  EXPECT_EQ(conn->remoteAddress(), fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()));

  EXPECT_TRUE(co_await conn->write(net::buffer(std::string_view("ping"))));
  std::array<char, 4> got{};
  co_await net::async_read(peer, net::buffer(got), noThrow);
  EXPECT_EQ(std::string_view(got.data(), got.size()), "ping");
  co_await net::async_write(peer, net::buffer(std::string_view("pong")), noThrow);
  auto n = co_await conn->readSome(net::buffer(got));
  CO_ASSERT(n);
  EXPECT_EQ(std::string_view(got.data(), *n), "pong");
  peer.shutdown(tcp::socket::shutdown_send);
  n = co_await conn->readSome(net::buffer(got));
  EXPECT_TRUE(!n && n.error().is(net::error::eof));
}

TEST(TCPTransport, DialsByAddressAndByNameWithNodeOptions) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  auto port = acceptor.local_endpoint().port();
  // "localhost" goes through the system resolver, and may list ::1 first.
  for (auto address : {addressOf(acceptor), fmt::format("localhost:{}", port)}) {
    SCOPED_TRACE(address);
    runTest(io, dialsAndCarriesBytes(acceptor, address));
    io.restart();
  }
}

TEST(TCPTransport, DialFailuresNameTheAddress) {
  net::io_context io;
  std::string refused;
  {
    auto acceptor = listenLocal(io);
    refused = addressOf(acceptor);
  }
  struct Case {
    std::string address;
    std::string wantPrefix;
  };
  std::vector<Case> cases = {
      {refused, fmt::format("dial tcp {}: connect: ", refused)},
      {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"no-such-host.invalid:80", "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: "},
  };
  runTest(io, [](std::vector<Case> cases) -> net::awaitable<void> {
    TCPTransport transport;
    for (const auto& c : cases) {
      auto conn = co_await transport.dial(c.address, Clock::now() + 5s);
      EXPECT_FALSE(conn) << c.address;
      if (!conn) {
        EXPECT_TRUE(conn.error().text().starts_with(c.wantPrefix)) << conn.error().text();
      }
    }
  }(cases));
}

// A peer whose accept queue is full drops the connect's SYN, so the connect cannot finish at once
// and waits; the system resends the SYN after about a second. Once there is room the dial
// completes; one whose deadline comes first gives up at the deadline.
TEST(TCPTransport, AConnectThatCannotFinishAtOnceWaitsForItsDeadline) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::v4());
  acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1);
  const auto address = addressOf(acceptor);
  // Fill the queue: connects that complete at once until one no longer does.
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 8; ++i) {
    tcp::socket s(io, tcp::v4());
    s.non_blocking(true);
    auto ep = acceptor.local_endpoint();
    ::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
    pollfd done{s.native_handle(), POLLOUT, 0};
    bool atOnce = ::poll(&done, 1, 0) == 1;
    queued.push_back(std::move(s));
    if (!atOnce) break;
  }
  ASSERT_LT(queued.size(), 8u) << "the accept queue never filled";
  runTest(io, [&]() -> net::awaitable<void> {
    TCPTransport transport;
    auto start = Clock::now();
    auto late = co_await transport.dial(address, Clock::now() + 300ms);
    EXPECT_TRUE(!late && late.error().is(net::error::timed_out)) << (late ? "connected" : late.error().text());
    EXPECT_LT(Clock::now() - start, 900ms) << "gave up at its deadline, not at the SYN's resend";
    // Room made while the next dial waits: it connects at the SYN's resend.
    net::steady_timer room(co_await net::this_coro::executor, 200ms);
    room.async_wait([&](auto) {
      boost::system::error_code ec;
      acceptor.non_blocking(true, ec);
      while (!ec) acceptor.accept(ec);  // all that is queued
    });
    auto waited = co_await transport.dial(address, Clock::now() + 5s);
    EXPECT_TRUE(waited) << waited.error().text();
  }());
}

// The core's shared lookup, slowed for names starting with "slow"; every name is 127.0.0.1.
class SlowLookup {
 public:
  explicit SlowLookup(Clock::duration delay)
      : previous_(SetSharedNameLookup(std::make_shared<SystemNameLookup>([delay](const std::string& name) -> Result<AddressList> {
          if (name.starts_with("slow")) std::this_thread::sleep_for(delay);
          return AddressList{net::ip::make_address("127.0.0.1")};
        }))) {}
  ~SlowLookup() { SetSharedNameLookup(previous_); }

 private:
  std::shared_ptr<NameLookup> previous_;
};

// Dials by name run their lookups side by side, each dial on its own strand, and a fast name is
// not held up by slow ones; a dial whose lookup outlasts its deadline gives up at the deadline.
TEST(TCPTransport, DialsByNameDoNotWaitForEachOthersLookups) {
  constexpr auto kDelay = 1000ms;
  SlowLookup slow(kDelay);
  net::io_context io;
  auto acceptor = listenLocal(io);
  auto port = acceptor.local_endpoint().port();
  const auto start = Clock::now();
  constexpr int kSlow = 12;
  int connected = 0;
  Clock::duration slowest{}, fast{}, abandoned{};
  TCPTransport transport;
  for (int i = 0; i < kSlow; ++i)
    net::co_spawn(net::make_strand(io), [&, i]() -> net::awaitable<void> {
      auto conn = co_await transport.dial(fmt::format("slow{}.test:{}", i, port), Clock::now() + 5s);
      EXPECT_TRUE(conn) << conn.error().text();
      if (conn) ++connected;
      slowest = std::max(slowest, Clock::now() - start);
    }, logEscaped{"slow"});
  net::co_spawn(net::make_strand(io), [&]() -> net::awaitable<void> {
    auto conn = co_await transport.dial(fmt::format("fast.test:{}", port), Clock::now() + 5s);
    EXPECT_TRUE(conn);
    fast = Clock::now() - start;
  }, logEscaped{"fast"});
  net::co_spawn(net::make_strand(io), [&]() -> net::awaitable<void> {
    auto conn = co_await transport.dial(fmt::format("slow-late.test:{}", port), Clock::now() + 200ms);
    EXPECT_TRUE(!conn && conn.error().is(net::error::timed_out)) << (conn ? "connected" : conn.error().text());
    abandoned = Clock::now() - start;
  }, logEscaped{"abandoned"});
  // Connections queue in the backlog; nothing needs to accept them.
  io.run_for(5s);
  EXPECT_EQ(connected, kSlow);
  EXPECT_LT(fast, kDelay / 2);
  EXPECT_LT(abandoned, kDelay / 2);
  EXPECT_LT(slowest, kDelay * 2) << "dials waited for each other's lookups";
}

// With no descriptor left the failure is the system's own text, not a cancellation.
TEST(TCPTransport, OutOfDescriptorsSaysSo) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  auto address = addressOf(acceptor);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; held.size() < 256 && (fd = ::dup(acceptor.native_handle())) >= 0;) held.push_back(fd);
  auto conn = runFor(io, TCPTransport().dial(address, Clock::now() + 5s));
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().is(boost::system::error_code(EMFILE, boost::system::system_category())))
      << conn.error().text();
  EXPECT_EQ(conn.error().text(), fmt::format("dial tcp {}: connect: Too many open files", address));
}

// The relay runs its two directions on executor(): it must be a strand, and the dialling
// coroutine's own strand when it has one.
TEST(TCPTransport, ConnectionExecutorIsAStrand) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  auto strand = net::make_strand(io.get_executor());
  auto dialFrom = [](tcp::acceptor& acceptor, net::any_io_executor* want) -> net::awaitable<void> {
    TCPTransport transport;
    auto conn = co_await transport.dial(addressOf(acceptor), Clock::now() + 5s);
    CO_ASSERT(conn);
    auto ex = (*conn)->executor();
    EXPECT_TRUE(ex.target<net::strand<net::io_context::executor_type>>() || ex.target<net::strand<net::any_io_executor>>());
    if (want) {
      EXPECT_TRUE(ex == *want);
    }
  };
  runTest(io, dialFrom(acceptor, nullptr));
  io.restart();
  net::any_io_executor want = strand;
  runTest(io, strand, dialFrom(acceptor, &want));
}

// With the read limit shortened: each read gets a fresh limit, so steady traffic lives on
// past it, and only silence longer than it fails the read.
TEST(TCPTransport, EachReadHasItsOwnDeadline) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    TCPTransport transport(Options{.readTimeout = 400ms, .writeTimeout = 30s});
    auto dialled = co_await dialAndAccept(transport, acceptor, addressOf(acceptor));
    if (!dialled) co_return;
    auto& [conn, peer] = *dialled;
    auto sender = [](tcp::socket& peer) -> net::awaitable<void> {
      for (int i = 0; i < 8; ++i) {  // 800 ms in all, twice the read limit
        co_await sleepFor(100ms);
        co_await net::async_write(peer, net::buffer("x", 1), noThrow);
      }
    };
    auto reader = [](Connection& conn) -> net::awaitable<void> {
      char c;
      for (int i = 0; i < 8; ++i) {
        auto n = co_await conn.readSome(net::buffer(&c, 1));
        EXPECT_TRUE(n) << "read " << i << ": " << (n ? "" : n.error().text());
        if (!n) co_return;
      }
      auto start = Clock::now();
      auto n = co_await conn.readSome(net::buffer(&c, 1));
      EXPECT_TRUE(!n && n.error().is(net::error::timed_out));
      EXPECT_GE(Clock::now() - start, 400ms);
    };
    co_await (sender(peer) && reader(*conn));
  }(acceptor));
}

TEST(TCPTransport, MissedWriteDeadlineFailsAndCloses) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    TCPTransport transport(Options{.readTimeout = 300s, .writeTimeout = 100ms});
    // The peer never reads, so the send buffers fill up.
    auto dialled = co_await dialAndAccept(transport, acceptor, addressOf(acceptor));
    if (!dialled) co_return;
    auto& conn = dialled->conn;
    std::vector<char> chunk(1 << 20);
    std::optional<Error> failure;
    for (int i = 0; i < 256 && !failure; ++i)
      if (auto w = co_await conn->write(net::buffer(chunk)); !w) failure = w.error();
    CO_ASSERT(failure);
    EXPECT_TRUE(failure->is(net::error::timed_out)) << failure->text();
    auto again = co_await conn->write(net::buffer("x", 1));
    EXPECT_FALSE(again) << "a connection past its write deadline is closed";
  }(acceptor));
}

// The watchdog waking while no read is pending must neither fail the next read nor stop
// watching: a later silence still fails its read.
TEST(TCPTransport, DeadlinePassingBetweenReadsSparesTheNextRead) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    TCPTransport transport(Options{.readTimeout = 200ms, .writeTimeout = 30s});
    auto dialled = co_await dialAndAccept(transport, acceptor, addressOf(acceptor));
    if (!dialled) co_return;
    auto& [conn, peer] = *dialled;
    char c;
    co_await net::async_write(peer, net::buffer("a", 1), noThrow);
    auto n = co_await conn->readSome(net::buffer(&c, 1));
    CO_ASSERT(n);
    co_await sleepFor(400ms);  // the first read's deadline passes with nothing pending
    auto sender = [](tcp::socket& peer) -> net::awaitable<void> {
      co_await sleepFor(50ms);
      co_await net::async_write(peer, net::buffer("b", 1), noThrow);
    };
    auto reader = [](Connection& conn) -> net::awaitable<void> {
      char c;
      auto n = co_await conn.readSome(net::buffer(&c, 1));
      EXPECT_TRUE(n) << (n ? "" : n.error().text());
      n = co_await conn.readSome(net::buffer(&c, 1));
      EXPECT_TRUE(!n && n.error().is(net::error::timed_out));
    };
    co_await (sender(peer) && reader(*conn));
  }(acceptor));
}

// A read running out of time cancels only itself: a write blocked at the same time goes on.
TEST(TCPTransport, MissedReadDeadlineLeavesAPendingWriteAlone) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    TCPTransport transport(Options{.readTimeout = 200ms, .writeTimeout = 30s});
    auto dialled = co_await dialAndAccept(transport, acceptor, addressOf(acceptor));
    if (!dialled) co_return;
    auto& [conn, peer] = *dialled;
    static constexpr std::size_t kBig = 32 << 20;  // more than the socket buffers hold
    auto writer = [](Connection& conn) -> net::awaitable<void> {
      std::vector<char> big(kBig, 'w');
      auto w = co_await conn.write(net::buffer(big));
      EXPECT_TRUE(w) << (w ? "" : w.error().text());
    };
    auto reader = [](Connection& conn) -> net::awaitable<void> {
      char c;
      auto n = co_await conn.readSome(net::buffer(&c, 1));
      EXPECT_TRUE(!n && n.error().is(net::error::timed_out));
    };
    auto drain = [](tcp::socket& peer) -> net::awaitable<void> {
      co_await sleepFor(400ms);  // past the read's deadline
      std::vector<char> got(kBig);
      auto [ec, n] = co_await net::async_read(peer, net::buffer(got), noThrow);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, kBig);
    };
    co_await (writer(*conn) && reader(*conn) && drain(peer));
  }(acceptor));
}

// Cancelling the coroutine that waits on a read (here the loser of `||`) still ends the read
// at once, and leaves the connection usable.
TEST(TCPTransport, CancellingTheAwaitingCoroutineEndsTheRead) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    TCPTransport transport;  // 300 s: only the cancellation can end the read in time
    auto dialled = co_await dialAndAccept(transport, acceptor, addressOf(acceptor));
    if (!dialled) co_return;
    auto& [conn, peer] = *dialled;
    char c;
    auto read = conn->readSome(net::buffer(&c, 1));
    auto nap = sleepFor(50ms);
    auto first = co_await (std::move(read) || std::move(nap));
    EXPECT_EQ(first.index(), 1u);
    co_await net::async_write(peer, net::buffer("z", 1), noThrow);
    auto n = co_await conn->readSome(net::buffer(&c, 1));
    CO_ASSERT(n);
    EXPECT_EQ(c, 'z');
  }(acceptor));
}

// A connection destroyed with its watchdogs armed, and with a read still pending, leaves
// nothing behind that touches it or keeps the io_context busy until the 300 s are up.
TEST(TCPTransport, DestroyedWithArmedWatchdogsLeavesNoWork) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  auto readerDone = std::make_shared<bool>(false);
  runTest(
      io,
      [](tcp::acceptor& acceptor, std::shared_ptr<bool> readerDone) -> net::awaitable<void> {
        TCPTransport transport;
        auto dialled = co_await dialAndAccept(transport, acceptor, addressOf(acceptor));
        if (!dialled) co_return;
        auto& [conn, peer] = *dialled;
        auto w = co_await conn->write(net::buffer("x", 1));
        EXPECT_TRUE(w);
        std::array<char, 1> got{};
        co_await net::async_read(peer, net::buffer(got), noThrow);
        auto reader = [](Connection* conn, std::shared_ptr<bool> done) -> net::awaitable<void> {
          std::array<char, 1> buf{};
          auto n = co_await conn->readSome(net::buffer(buf));
          EXPECT_FALSE(n);
          *done = true;
        };
        auto ex = co_await net::this_coro::executor;
        net::co_spawn(ex, reader(conn.get(), readerDone), logEscaped{"reader"});
        co_await sleepFor(50ms);  // the read is pending
        conn.reset();
      }(acceptor, readerDone),
      5s);
  EXPECT_TRUE(*readerDone);
  EXPECT_TRUE(io.stopped()) << "work left behind by the destroyed connection";
}

}  // namespace
}  // namespace tovan::transport::tcp
