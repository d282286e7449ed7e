// QUIC throughput through the tunnel to the in-process test node, with a loopback UDP relay in
// between that drops a share of the datagrams (each direction alike): 0 %, 1 % and 10 % loss.
// Client, relay and node share one thread, so the figures are one core's worth of both ends.
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/async_test_util.hpp"
#include "client/tunnel_session.hpp"
#include "logger/logger.hpp"
#include "node/test_node.hpp"
#include "transport/quic/quic_transport.hpp"

namespace {

using namespace tovan;
using net::ip::tcp;
using net::ip::udp;

// 8,388,608 bytes, or 128 chunks of 65,536. Both senders count in whole chunks, so this must stay
// a multiple of the chunk size; otherwise they would overshoot and the download's exact check
// would fail.
constexpr std::uint64_t kPayload = 8ull << 20;  // per iteration, one way
constexpr char kToken[] = "bench-token";
const std::string kCerts = TOVAN_TEST_CERTS_DIR;

// Forwards datagrams between the one client and the node, dropping each with probability loss.
class LossyRelay {
 public:
  // Port 0 lets the system choose. The socket is bound here, so address() is already valid before
  // start().
  LossyRelay(net::io_context& ioc, udp::endpoint node, double loss)
      : socket_(ioc, {net::ip::make_address("127.0.0.1"), 0}), node_(node), loss_(loss) {}
  std::string address() const { return fmt::format("127.0.0.1:{}", socket_.local_endpoint().port()); }
  // run() works on this object's members, so the relay must stay alive until the coroutine has
  // ended.
  void start() { net::co_spawn(socket_.get_executor(), run(), logEscaped{"relay"}); }
  void stop() {
    boost::system::error_code ec;
    // Closing cancels the pending receive, which is how run() learns that it should return.
    socket_.close(ec);
  }

 private:
  net::awaitable<void> run() {
    std::vector<std::uint8_t> buf(64 * 1024);
    // The fixed seed repeats the same series of draws for every benchmark run. Which datagram
    // meets which draw still depends on the order of arrival.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coin(0, 1);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(net::buffer(buf), from, noThrow);
      if (ec == net::error::operation_aborted || !socket_.is_open()) co_return;
      // Other receive errors are passed over, such as a refusal reported for an earlier send, so
      // that one of them does not end the relay.
      if (ec) continue;
      // The client's address is learnt from whatever does not come from the node. This comes
      // before the drop, so even a lost first datagram tells where replies go.
      if (from != node_) client_ = from;
      // The draw lies in [0, 1), so a loss of 0 drops nothing. At 0.1 a datagram and its reply
      // both get through in about 0.9 x 0.9 = 81% of cases.
      if (coin(rng) < loss_) continue;
      boost::system::error_code sec;
      // A blocking send, so buf is free again for the next receive. A send error is ignored and
      // amounts to one more lost datagram.
      socket_.send_to(net::buffer(buf.data(), n), from == node_ ? client_ : node_, 0, sec);
    }
  }

  udp::socket socket_;
  udp::endpoint node_, client_;
  double loss_;
};

const std::vector<char>& chunk() {
  static const std::vector<char> c(64 * 1024, 'x');
  return c;
}

// The destination: the first byte asks for an upload ('U': read to the end, answer one byte) or a
// download ('D': send kPayload bytes and end).
net::awaitable<void> destination(tcp::acceptor& acc) {
  // Connections are served one after another, which suits a benchmark that has one transfer
  // running at a time.
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(noThrow);
    if (ec) co_return;
    std::vector<char> buf(256 * 1024);
    // Takes the request byte alone, leaving any upload data behind it in the socket.
    auto [hec, hn] = co_await sock.async_read_some(net::buffer(buf.data(), 1), noThrow);
    if (hec) continue;
    if (buf[0] == 'D') {
      for (std::uint64_t sent = 0; sent < kPayload; sent += chunk().size())
        if (auto [wec, wn] = co_await net::async_write(sock, net::buffer(chunk()), noThrow); wec) break;
      // Gives the client the end of stream that its download loop waits for.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      continue;
    }
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
      if (rec) break;
    }
    // Sent only after the upload's stream has ended, so the measured time covers delivery to this
    // point and not just the client's last write.
    std::array<char, 1> done{1};
    co_await net::async_write(sock, net::buffer(done), noThrow);
  }
}

net::awaitable<Result<>> transfer(client::TunnelSession& session, std::uint16_t port, bool up) {
  socks5::Request req;
  req.Command = socks5::kCmdConnect;
  req.AddressType = socks5::kAtypIPv4;
  req.Address = "127.0.0.1";
  req.Port = port;
  auto conn = co_await session.handleConnect(std::move(req));
  if (!conn) co_return conn.error();
  const char ask = up ? 'U' : 'D';
  if (auto w = co_await (*conn)->write(net::buffer(&ask, 1)); !w) co_return w.error();
  if (up) {
    for (std::uint64_t sent = 0; sent < kPayload; sent += chunk().size())
      if (auto w = co_await (*conn)->write(net::buffer(chunk())); !w) co_return w.error();
    // Without this half-close the destination would go on reading and never answer.
    co_await (*conn)->shutdownSend();
    char done;
    // An end of stream in place of the answer is an error too, so a lost upload does not pass for
    // a finished one.
    if (auto r = co_await (*conn)->readSome(net::buffer(&done, 1)); !r) co_return r.error();
  } else {
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    for (;;) {
      auto n = co_await (*conn)->readSome(net::buffer(buf));
      // The end of stream is the expected way out and must be tested before the general error
      // case.
      if (!n && n.error().is(net::error::eof)) break;
      if (!n) co_return n.error();
      got += *n;
    }
    // A stream can end in good order and still be short, so the count decides.
    if (got != kPayload) co_return Error(fmt::format("downloaded {} of {} bytes", got, kPayload));
  }
  (*conn)->close();
  co_return Result<>{};
}

// Arguments: loss in percent, then 1 for upload or 0 for download.
void BM_QuicWithLoss(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const bool up = state.range(1) != 0;
  net::io_context ioc;
  testnode::TestNode node(ioc.get_executor(), {.protocol = "quic",
                                               .token = kToken,
                                               .certFile = kCerts + "/root.pem",
                                               .keyFile = kCerts + "/root.key"});
  auto port = node.start();
  if (!port) return state.SkipWithError(port.error().text().c_str());
  LossyRelay relay(ioc, {net::ip::make_address("127.0.0.1"), *port}, loss);
  relay.start();
  tcp::acceptor dest(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::co_spawn(ioc, destination(dest), logEscaped{"destination"});

  transport::Factory factory;
  factory.registerTransport("quic", std::make_shared<transport::quic::QUICTransport>());
  config::ClientConfig cfg;
  // The session is given the relay's address, not the node's, so its datagrams pass through the
  // loss.
  cfg.ServerAddr = relay.address();
  cfg.Protocol = "quic";
  cfg.Token = kToken;
  logger::Logger log("warn", stderr);
  // The lookup callback only returns an error; the server address is an IP literal and needs no
  // resolving.
  client::TunnelSession session(
      cfg, factory, [](std::string) -> net::awaitable<Result<std::vector<std::string>>> { co_return Error("none"); },
      log);
  for (auto _ : state) {
    // The relay, node and destination advance only while this call runs the shared context. One
    // session serves all the iterations.
    auto r = runFor(ioc, transfer(session, dest.local_endpoint().port(), up), 120s);
    if (!r) return state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  relay.stop();
  node.stop();
  dest.close();
  // The calls above only ask for an end. The cancelled coroutines need the context to run a little
  // longer to see their errors and return, while the locals they refer to still exist.
  ioc.run_for(200ms);
}
// Three loss rates times two directions make six runs, with uploads and downloads at each rate.
BENCHMARK(BM_QuicWithLoss)
    ->ArgNames({"loss%", "up"})
    ->ArgsProduct({{0, 1, 10}, {1, 0}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
