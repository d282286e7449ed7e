// Bulk throughput through the core's SOCKS5 relay, straight to a local destination and through
// the tunnel to the in-process test node over each transport; and the cost of opening one
// connection, from the client's TCP connect to SOCKS5 reply 00.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "client/socks5/socks5_handler.hpp"
#include "client/tunnel_session.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "node/test_node.hpp"
#include "transport/h2c/h2c_transport.hpp"
#include "transport/tcp/tcp_transport.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/ws/ws_transport.hpp"

namespace {

using namespace tovan;
using net::ip::tcp;

constexpr std::uint64_t kPayload = 64ull << 20;  // per iteration, each direction
constexpr int kBulkIterations = 4;
constexpr int kConnectIterations = 200;  // few enough that TIME_WAIT sockets stay in the hundreds
constexpr int kCoreThreads = 3;
constexpr std::size_t kChunk = 256 * 1024;
constexpr auto kIterationLimit = 30s;  // a hang fails the benchmark instead of stalling the run
constexpr auto kDrainLimit = 2s;       // for the last connections to wind down before teardown
constexpr char kToken[] = "bench-token";

enum class Direction : std::uint8_t { Upload = 'U', Download = 'D' };

const std::vector<char>& payloadChunk() {
  static const std::vector<char> chunk(kChunk, 'x');
  return chunk;
}

// The destination behind the relay. A 9-byte header names the direction and the byte count:
// upload reads that many and answers one byte, download sends that many and ends.
net::awaitable<void> serveDestination(tcp::socket sock) {
  std::array<std::uint8_t, 9> head;
  auto [hec, hn] = co_await net::async_read(sock, net::buffer(head), noThrow);
  if (hec) co_return;  // a connect-only client hangs up before any header
  std::uint64_t count = 0;
  for (std::size_t i = 1; i < head.size(); ++i) count = count << 8 | head[i];
  if (head[0] == static_cast<std::uint8_t>(Direction::Upload)) {
    std::vector<char> buf(kChunk);
    for (std::uint64_t got = 0; got < count;) {
      auto want = std::min<std::uint64_t>(buf.size(), count - got);
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf.data(), want), noThrow);
      if (ec) co_return;
      got += n;
    }
    std::array<std::uint8_t, 1> ack{1};
    co_await net::async_write(sock, net::buffer(ack), noThrow);
  } else {
    const auto& chunk = payloadChunk();
    for (std::uint64_t sent = 0; sent < count;) {
      auto n = std::min<std::uint64_t>(chunk.size(), count - sent);
      auto [ec, w] = co_await net::async_write(sock, net::buffer(chunk.data(), n), noThrow);
      if (ec) co_return;
      sent += n;
    }
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

using ServeSocket = std::function<net::awaitable<void>(tcp::socket)>;

net::awaitable<void> acceptLoop(tcp::acceptor* acceptor, net::any_io_executor ex, ServeSocket serve) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(net::make_strand(ex), noThrow);
    if (ec) co_return;  // closed at teardown; a benchmark needs no recovery from running out of descriptors
    auto sex = sock.get_executor();
    net::co_spawn(sex, serve(std::move(sock)), logEscaped{"serve"});
  }
}

Result<std::uint16_t> listenLoopback(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
  if (acceptor.open(ep.protocol(), ec); ec) return Error::from(ec).wrap("socket");
  if (acceptor.bind(ep, ec); ec) return Error::from(ec).wrap("bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return Error::from(ec).wrap("listen");
  return acceptor.local_endpoint().port();
}

// The core's side as Client wires it (Handler, TunnelSession, Factory with the real transports),
// the destination, and for a tunnel the test node, all on one io_context run by a few threads.
class Rig {
 public:
  explicit Rig(std::string route) : route_(std::move(route)) {}
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ~Rig() {
    for (auto* acceptor : {&socks_, &dest_}) {
      net::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ec;
        acceptor->close(ec);
      });
    }
    for (auto until = Clock::now() + kDrainLimit; live_ > 0 && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    if (node_) node_->stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  Result<> start() {
    auto destPort = listenLoopback(dest_);
    if (!destPort) return destPort.error().wrap("destination");
    destPort_ = *destPort;

    socks5::RouteFn route;
    if (route_ == "direct") {
      route = [](std::string) -> net::awaitable<std::string> { co_return "direct"; };
    } else {
      node_ = std::make_unique<testnode::TestNode>(ioc_.get_executor(),
                                                   testnode::NodeOptions{.protocol = route_, .token = kToken});
      if (auto p = node_->start(); !p) return p.error().wrap("test node");
      cfg_.ServerAddr = node_->address();
      cfg_.Protocol = route_;
      cfg_.Token = kToken;
      factory_.registerTransport("tcp", std::make_shared<transport::tcp::TCPTransport>());
      factory_.registerTransport("ws", std::make_shared<transport::ws::WSTransport>(cfg_.WSPath));
      factory_.registerTransport("h2c", std::make_shared<transport::h2c::H2CTransport>(cfg_.WSPath));
      // The node's address is an IP literal, so the session never asks for a lookup.
      client::AddressResolver noLookups = [](std::string) -> net::awaitable<Result<std::vector<std::string>>> {
        co_return Error("no lookups in benchmarks");
      };
      tunnel_ = std::make_unique<client::TunnelSession>(cfg_, factory_, std::move(noLookups), log_);
    }
    handler_ = std::make_unique<socks5::Handler>(
        [this](transport::Connection&, socks5::Request req) { return tunnel_->handleConnect(std::move(req)); },
        std::move(route), false);

    auto socksPort = listenLoopback(socks_);
    if (!socksPort) return socksPort.error().wrap("socks5");
    socksPort_ = *socksPort;

    ServeSocket toDestination = [](tcp::socket s) { return serveDestination(std::move(s)); };
    ServeSocket toHandler = [this](tcp::socket s) { return serveSocks(this, std::move(s)); };
    net::co_spawn(dest_.get_executor(), acceptLoop(&dest_, ioc_.get_executor(), std::move(toDestination)),
                  logEscaped{"destination accept"});
    net::co_spawn(socks_.get_executor(), acceptLoop(&socks_, ioc_.get_executor(), std::move(toHandler)),
                  logEscaped{"socks5 accept"});
    for (int i = 0; i < kCoreThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return Result<>{};
  }

  std::uint16_t socksPort() const { return socksPort_; }
  std::uint16_t destPort() const { return destPort_; }

  // The first failure the core's handler reported, or a protocol violation the node saw.
  std::optional<std::string> failure() const {
    if (node_ && node_->violationCount() > 0) return "test node: " + node_->violations().front();
    std::lock_guard lock(mu_);
    return firstFailure_;
  }

 private:
  static net::awaitable<void> serveSocks(Rig* rig, tcp::socket socket) {
    ++rig->live_;
    auto r = co_await rig->handler_->Handle(std::make_unique<transport::TcpStream>(std::move(socket)));
    if (!r) {
      std::lock_guard lock(rig->mu_);
      if (!rig->firstFailure_) rig->firstFailure_ = r.error().text();
    }
    --rig->live_;
  }

  // Declared first, destroyed last: coroutine frames it still holds close their sockets into it.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  std::string route_;
  logger::Logger log_{"warn", stderr};  // retries are news; INFO lines would drown the table
  config::ClientConfig cfg_;
  transport::Factory factory_;
  std::unique_ptr<client::TunnelSession> tunnel_;
  std::unique_ptr<socks5::Handler> handler_;
  std::unique_ptr<testnode::TestNode> node_;
  tcp::acceptor dest_{net::make_strand(ioc_)};
  tcp::acceptor socks_{net::make_strand(ioc_)};
  std::uint16_t destPort_ = 0;
  std::uint16_t socksPort_ = 0;
  std::atomic<int> live_{0};
  mutable std::mutex mu_;
  std::optional<std::string> firstFailure_;
  std::vector<std::thread> threads_;
};

// The client's greeting and a CONNECT to 127.0.0.1:destPort, up to reply 00.
net::awaitable<Result<tcp::socket>> socksConnect(std::uint16_t socksPort, std::uint16_t destPort) {
  tcp::socket sock(co_await net::this_coro::executor);
  tcp::endpoint proxy(net::ip::address_v4::loopback(), socksPort);
  if (auto [ec] = co_await sock.async_connect(proxy, noThrow); ec) co_return Error::from(ec).wrap("connect");
  sock.set_option(tcp::no_delay(true));
  std::array<std::uint8_t, 3> hello{0x05, 0x01, 0x00};
  std::array<std::uint8_t, 2> method{};
  if (auto [ec, n] = co_await net::async_write(sock, net::buffer(hello), noThrow); ec)
    co_return Error::from(ec).wrap("greeting");
  if (auto [ec, n] = co_await net::async_read(sock, net::buffer(method), noThrow); ec)
    co_return Error::from(ec).wrap("method");
  if (method[0] != 0x05 || method[1] != 0x00) co_return Error("method refused");
  std::array<std::uint8_t, 10> request{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(destPort >> 8),
                                       static_cast<std::uint8_t>(destPort)};
  std::array<std::uint8_t, 10> reply{};
  if (auto [ec, n] = co_await net::async_write(sock, net::buffer(request), noThrow); ec)
    co_return Error::from(ec).wrap("request");
  if (auto [ec, n] = co_await net::async_read(sock, net::buffer(reply), noThrow); ec)
    co_return Error::from(ec).wrap("reply");
  if (reply[1] != 0x00) co_return Error(fmt::format("reply {:02x}", reply[1]));
  co_return std::move(sock);
}

// One bulk transfer after the CONNECT: the time from the header to the last byte (download) or
// to the destination's answer that it has every byte (upload).
net::awaitable<Result<Clock::duration>> bulkTransfer(std::uint16_t socksPort, std::uint16_t destPort, Direction dir,
                                                     std::uint64_t count) {
  auto conn = co_await socksConnect(socksPort, destPort);
  if (!conn) co_return conn.error();
  tcp::socket& sock = *conn;
  const auto start = Clock::now();
  std::array<std::uint8_t, 9> head{static_cast<std::uint8_t>(dir)};
  for (int i = 0; i < 8; ++i) head[8 - i] = static_cast<std::uint8_t>(count >> (8 * i));
  if (auto [ec, n] = co_await net::async_write(sock, net::buffer(head), noThrow); ec)
    co_return Error::from(ec).wrap("header");
  if (dir == Direction::Upload) {
    const auto& chunk = payloadChunk();
    for (std::uint64_t sent = 0; sent < count;) {
      auto n = std::min<std::uint64_t>(chunk.size(), count - sent);
      auto [ec, w] = co_await net::async_write(sock, net::buffer(chunk.data(), n), noThrow);
      if (ec) co_return Error::from(ec).wrap("upload");
      sent += n;
    }
    std::array<std::uint8_t, 1> ack{};
    if (auto [ec, n] = co_await net::async_read(sock, net::buffer(ack), noThrow); ec)
      co_return Error::from(ec).wrap("upload answer");
  } else {
    std::vector<char> buf(kChunk);
    for (std::uint64_t got = 0; got < count;) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
      if (ec) co_return Error::from(ec).wrap(fmt::format("download after {} bytes", got));
      got += n;
    }
  }
  auto took = Clock::now() - start;
  boost::system::error_code ec;
  sock.close(ec);
  co_return took;
}

net::awaitable<Result<Clock::duration>> connectOnce(std::uint16_t socksPort, std::uint16_t destPort) {
  const auto start = Clock::now();
  auto conn = co_await socksConnect(socksPort, destPort);
  if (!conn) co_return conn.error();
  auto took = Clock::now() - start;
  boost::system::error_code ec;
  conn->close(ec);
  co_return took;
}

// Runs one client operation on the benchmark thread, bounded.
Result<Clock::duration> runClient(net::io_context& io, net::awaitable<Result<Clock::duration>> op) {
  // Shared: an operation that overran completes, if ever, into this and not a dead frame.
  auto out = std::make_shared<std::optional<Result<Clock::duration>>>();
  net::co_spawn(io, std::move(op), [out](std::exception_ptr e, Result<Clock::duration> r) {
    if (e) r = Error("client threw");
    out->emplace(std::move(r));
  });
  io.restart();
  io.run_for(kIterationLimit);
  if (!*out) return Error("client did not finish in time");
  return std::move(**out);
}

// op(rig) makes one iteration's client operation, which reports the time it measured.
template <class Op>
void runIterations(benchmark::State& state, const char* route, Op op) {
  Rig rig(route);
  if (auto r = rig.start(); !r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  net::io_context client;
  for (auto _ : state) {
    auto took = runClient(client, op(rig));
    if (!took) {
      state.SkipWithError(took.error().text().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  if (auto f = rig.failure()) state.SkipWithError(f->c_str());
}

void BM_Relay(benchmark::State& state, const char* route, Direction dir) {
  runIterations(state, route, [dir](Rig& rig) { return bulkTransfer(rig.socksPort(), rig.destPort(), dir, kPayload); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_Connect(benchmark::State& state, const char* route) {
  runIterations(state, route, [](Rig& rig) { return connectOnce(rig.socksPort(), rig.destPort()); });
}

// Registered from a table, in this order: throughput per route and direction, then connect latency.
const bool kRegistered = [] {
  const char* routes[] = {"direct", "tcp", "ws", "h2c"};
  for (const char* route : routes) {
    for (auto [dir, name] : {std::pair{Direction::Upload, "upload"}, std::pair{Direction::Download, "download"}}) {
      benchmark::RegisterBenchmark(fmt::format("BM_Relay/{}/{}", route, name).c_str(), BM_Relay, route, dir)
          ->UseManualTime()
          ->Iterations(kBulkIterations)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const char* route : routes) {
    benchmark::RegisterBenchmark(fmt::format("BM_Connect/{}", route).c_str(), BM_Connect, route)
        ->UseManualTime()
        ->Iterations(kConnectIterations)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
