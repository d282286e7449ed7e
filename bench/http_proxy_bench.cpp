// CONNECT through the desktop client's HTTP-to-SOCKS5 converter against privoxy forwarding to the
// same SOCKS5 server (microsocks): bulk download throughput, and the cost of one tunnel from the
// client's TCP connect to the first byte from the destination.
#include <sys/socket.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "http_proxy/http_proxy.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using tirnel::testing::Subprocess;

// 64 MiB, or 67,108,864 bytes. The destination sends this many and BM_ConnectDownload expects
// exactly this many back, so both must keep using the one constant.
constexpr std::uint64_t kPayload = 64ull << 20;
constexpr std::size_t kChunk = 64 * 1024;
// Errors come back as the first element of the result instead of being thrown, so each coroutine
// here can test its code and end quietly.
constexpr auto noThrow = net::as_tuple(net::use_awaitable);

// The destination: 'D' gets kPayload bytes and the end, 'P' one byte.
net::awaitable<void> serveDestination(tcp::socket sock) {
  std::array<char, 1> cmd{};
  auto [ec, n] = co_await net::async_read(sock, net::buffer(cmd), noThrow);
  if (ec) co_return;
  // Built once and only read afterwards, so connections running on different threads can share it.
  static const std::vector<char> chunk(kChunk, 'x');
  std::uint64_t left = cmd[0] == 'D' ? kPayload : 1;
  while (left > 0) {
    // A 'D' makes 1024 steps of 65,536 bytes. For 'P' left starts at 1, so the single step is one
    // byte.
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    auto [wec, w] = co_await net::async_write(sock, net::buffer(chunk.data(), step), noThrow);
    if (wec) co_return;
    left -= step;
  }
  boost::system::error_code ignored;
  // Ends only the sending side. That end of stream is what finishes the read loop in tunnel(),
  // while this side can still receive.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 64> drain;
  // Waits for the peer to finish before the socket is destroyed. Closing a TCP socket with unread
  // input can send a reset, which may cost the peer its last bytes.
  for (;;) {
    auto [rec, r] = co_await sock.async_read_some(net::buffer(drain), noThrow);
    if (rec) co_return;
  }
}

net::awaitable<void> acceptDestinations(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(noThrow);
    if (ec) co_return;
    // Each connection gets its own coroutine, so accepting goes on while earlier transfers are
    // still running.
    net::co_spawn(acceptor.get_executor(), serveDestination(std::move(sock)), net::detached);
  }
}

// Everything the benchmarks share, made once: destination, microsocks, the converter, privoxy.
class Setup {
 public:
  static Setup& get() {
    // The constructor runs on the first call. Both benchmarks make that call through failure()
    // before their timed loop, so starting the proxies is not part of any figure.
    static Setup setup;
    return setup;
  }

  std::uint16_t destination() const { return destination_.local_endpoint().port(); }
  std::uint16_t converter() const { return converter_port_; }
  std::uint16_t privoxy() const { return privoxy_port_; }
  const std::string& failure() const { return failure_; }

 private:
  Setup() {
    destination_.listen();
    // Only queued here; it starts accepting once the threads below run the context.
    net::co_spawn(io_, acceptDestinations(destination_), net::detached);
    // Three threads, as many as the client's runtime gives the converter on a small machine.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });

    std::uint16_t socks = tirnel::testing::freePort();
    socks_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)});
    // A failed start is stored, not thrown, so that each benchmark can report it as a skip with
    // the reason.
    if (!waitForPort(socks)) failure_ = "microsocks did not start (apt-get install microsocks)";

    auto settings = std::make_shared<const tirnel::http_proxy::HttpProxy>(
        tirnel::http_proxy::HttpProxy{fmt::format("127.0.0.1:{}", socks), 0});
    auto acceptor = tirnel::http_proxy::bind_http_proxy(io_.get_executor(), *settings);
    if (acceptor) {
      // The port has to be read here, because the next statement moves the acceptor into the
      // serving coroutine.
      converter_port_ = acceptor->local_endpoint().port();
      net::co_spawn(io_, tirnel::http_proxy::serve_http_proxy(std::move(*acceptor), settings), net::detached);
    }

    privoxy_port_ = tirnel::testing::freePort();
    // Both proxies are pointed at the same SOCKS5 port, so the two labels differ only in the HTTP
    // side. The pattern "/" matches every destination, and the final dot means no further HTTP
    // proxy behind the SOCKS5 server.
    auto config = dir_.write("privoxy.conf", fmt::format("confdir {0}\n"
                                                         "listen-address 127.0.0.1:{1}\n"
                                                         "forward-socks5 / 127.0.0.1:{2} .\n"
                                                         "toggle 0\n"
                                                         "max-client-connections 512\n",
                                                         dir_.path().string(), privoxy_port_, socks));
    privoxy_ = std::make_unique<Subprocess>(std::vector<std::string>{"/usr/sbin/privoxy", "--no-daemon", config.string()});
    // The first failure is the one kept: if microsocks did not start, privoxy is not waited for
    // and its message does not replace the earlier one.
    if (failure_.empty() && !waitForPort(privoxy_port_))
      failure_ = "privoxy did not start (apt-get install privoxy): " + privoxy_->err();
  }
  ~Setup() {
    work_.reset();
    // stop() makes run() return although the accept loops are still pending. The joins must follow
    // before the members go: the threads use io_, and destroying a joinable std::thread terminates
    // the process.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  static bool waitForPort(std::uint16_t port) {
    // Up to 100 attempts with 50 ms between them, so about five seconds of waiting. Each attempt
    // uses a new socket, and a successful one is closed again on return.
    for (int i = 0; i < 100; ++i) {
      net::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so this context outlives the acceptor bound to it, and
  // dir_ outlives the privoxy process whose configuration it holds.
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor destination_{io_, {net::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> threads_;
  tirnel::testing::TempDir dir_;
  std::unique_ptr<Subprocess> socks_, privoxy_;
  std::uint16_t converter_port_ = 0, privoxy_port_ = 0;
  std::string failure_;
};

// A CONNECT tunnel through the proxy at `port` to the destination, with `cmd` sent; returns the
// number of bytes that came back, or -1 when the proxy refused.
long long tunnel(std::uint16_t port, char cmd) {
  // This context is never run: the calls below are blocking ones on the benchmark's own thread,
  // apart from the threads that serve the destination and the converter.
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  timeval tv{30, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
                                 Setup::get().destination());
  net::write(s, net::buffer(head));
  // Proxies differ in their reply's headers: read up to the empty line, keep what follows.
  std::string reply;
  std::array<char, kChunk> buf;
  boost::system::error_code ec;
  std::size_t end;
  // The search covers everything received so far, since the empty line may be split between two
  // reads. On leaving, end is the offset where it begins.
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) return -1;
    reply.append(buf.data(), n);
  }
  // "HTTP/1.1 " takes nine characters, so the status code sits at offsets 9 to 11.
  if (reply.compare(9, 3, "200") != 0) return -1;
  // Bytes past the empty line already belong to the tunnel. For "HTTP/1.1 200 OK" and the empty
  // line alone, end is 15 and the size 19, which leaves 19 - 15 - 4 = 0.
  long long total = static_cast<long long>(reply.size() - end - 4);
  net::write(s, net::buffer(&cmd, 1));
  // Reads to the end of the stream, so a 'P' run also waits for the destination's half-close to
  // come through. Any error ends the loop as well; the callers tell a cut stream by its total.
  for (;;) {
    std::size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    total += static_cast<long long>(n);
  }
  return total;
}

std::uint16_t proxyPort(int which) { return which == 0 ? Setup::get().converter() : Setup::get().privoxy(); }

void BM_ConnectDownload(benchmark::State& state) {
  if (!Setup::get().failure().empty()) {
    state.SkipWithError(Setup::get().failure().c_str());
    return;
  }
  state.SetLabel(state.range(0) == 0 ? "converter" : "privoxy");
  for (auto _ : state) {
    // Every iteration opens a new tunnel. A refusal (-1) and a missing byte both fail this
    // comparison.
    if (tunnel(proxyPort(static_cast<int>(state.range(0))), 'D') != static_cast<long long>(kPayload)) {
      state.SkipWithError("short download");
      return;
    }
  }
  // Eight iterations give 8 x 67,108,864 = 536,870,912 bytes, which the library divides by the
  // elapsed time. It has to be real time, as much of the work is done by other threads and
  // processes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_ConnectDownload)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectSetup(benchmark::State& state) {
  if (!Setup::get().failure().empty()) {
    state.SkipWithError(Setup::get().failure().c_str());
    return;
  }
  state.SetLabel(state.range(0) == 0 ? "converter" : "privoxy");
  for (auto _ : state) {
    if (tunnel(proxyPort(static_cast<int>(state.range(0))), 'P') != 1) {
      state.SkipWithError("no byte back");
      return;
    }
  }
}
// Few enough that the TIME_WAIT sockets stay in the hundreds.
BENCHMARK(BM_ConnectSetup)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
