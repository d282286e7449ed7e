// KCP throughput, one session, through our loopback relay dropping 0%, 1% and 10% of datagrams
// (and reordering 1%): the client uploads a fixed count of bytes to an in-process KCP sink, which
// answers one byte when it has them all. KCP has no end of stream, so the sink counts.
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lossy_udp_relay.hpp"
#include "node/kcp_listener.hpp"
#include "transport/io.hpp"
#include "transport/kcp/kcp_transport.hpp"

namespace {

using namespace tovan;
using transport::kcp::KCPConnection;
using transport::kcp::KCPTransport;
using transport::kcp::SessionStats;

constexpr std::uint64_t kPayload = 32ull << 20;
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kIterationLimit = 120s;

// Reads an 8-byte count, then that many bytes, then answers one byte.
net::awaitable<void> sink(testnode::ConnectionPtr conn) {
  std::array<std::uint8_t, 8> head;
  if (co_await transport::readFull(*conn, net::buffer(head))) {
    std::uint64_t want = 0;
    for (auto b : head) want = want << 8 | b;
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t got = 0;
    while (got < want) {
      auto n = co_await conn->readSome(net::buffer(buf));
      if (!n) break;
      got += *n;
    }
    const std::uint8_t done = 1;
    if (got == want) co_await conn->write(net::buffer(&done, 1));
    co_await sleepFor(2s);  // let the answer's acknowledgement come back before closing
  }
  conn->close();
}

net::awaitable<Result<SessionStats>> upload(std::string address) {
  KCPTransport t;
  auto conn = co_await t.dial(address, Clock::now() + 5s);
  if (!conn) co_return conn.error();
  std::array<std::uint8_t, 8> head;
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(kPayload >> (56 - 8 * i));
  if (auto w = co_await (*conn)->write(net::buffer(head)); !w) co_return w.error();
  static const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::uint64_t sent = 0; sent < kPayload; sent += kChunk)
    if (auto w = co_await (*conn)->write(net::buffer(chunk)); !w) co_return w.error();
  std::uint8_t done = 0;
  if (auto r = co_await transport::readFull(**conn, net::buffer(&done, 1)); !r) co_return r.error();
  auto stats = static_cast<KCPConnection&>(**conn).stats();
  (*conn)->close();
  co_return stats;
}

// Node and relay on one thread, the client on another, as they would be on two machines.
void BM_KcpUpload(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  net::io_context nodeIo, clientIo;
  auto guard = net::make_work_guard(nodeIo);
  auto listener = testnode::makeKcpListener(nodeIo.get_executor(), {"kcp"}, [](std::string) {});
  auto port = listener->listen("127.0.0.1:0");
  if (!port) {
    state.SkipWithError(port.error().text().c_str());
    return;
  }
  net::co_spawn(nodeIo, listener->run(sink), logEscaped("kcp sink"));
  auto relay = std::make_shared<testsupport::LossyUdpRelay>(
      nodeIo.get_executor(), net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), *port),
      testsupport::LossyUdpRelay::Options{.loss = loss, .reorder = 0.01, .seed = 17});
  relay->start();
  std::thread nodeThread([&] { nodeIo.run(); });
  const std::string address = fmt::format("127.0.0.1:{}", relay->endpoint().port());

  SessionStats last;
  for (auto _ : state) {
    std::optional<Result<SessionStats>> r;
    net::co_spawn(clientIo, [&]() -> net::awaitable<void> { r = co_await withDeadline(upload(address), Clock::now() + kIterationLimit); },
                  logEscaped("kcp upload"));
    clientIo.restart();
    clientIo.run();
    if (!r || !*r) {
      state.SkipWithError(r ? r->error().text().c_str() : "no result");
      break;
    }
    last = **r;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.counters["datagrams_sent"] = static_cast<double>(last.datagramsSent);
  state.counters["dropped"] = static_cast<double>(relay->dropped());
  net::post(nodeIo, [&] {
    relay->stop();
    listener->close();
  });
  guard.reset();
  nodeThread.join();
}

BENCHMARK(BM_KcpUpload)->ArgName("loss_pct")->Arg(0)->Arg(1)->Arg(10)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
