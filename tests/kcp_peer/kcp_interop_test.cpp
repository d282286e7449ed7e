// Our KCP and FEC against the node's own library (kcp-go and klauspost/reedsolomon, built from
// Debian's sources), as an independent peer.
#include <csignal>
#include <random>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lossy_udp_relay.hpp"
#include "subprocess.hpp"
#include "transport/io.hpp"
#include "transport/kcp/fec_codec.hpp"
#include "transport/kcp/kcp_transport.hpp"

namespace tovan::transport::kcp {
namespace {

using testsupport::LossyUdpRelay;
using tirnel::testing::Subprocess;

// Two lower-case digits for each byte, zero-padded, so 10 becomes "0a". The peer takes shards and
// prints parity in this form, which lets the results be compared as text.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The same ten shards go through our encoder and the library, and the parity must agree byte for
// byte.
TEST(KcpInterop, ParityEqualsTheLibrarysForDatagramsOfMixedSizes) {
  std::mt19937 rng(3);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    FecEncoder enc;
    std::vector<std::vector<std::uint8_t>> parity, sent;
    for (int i = 0; i < 10; ++i) {
      // From one bare segment header to a full 1350-byte datagram.
      std::vector<std::uint8_t> d(8 + 24 + rng() % (1350 - 8 - 24 + 1));
      // The first 8 bytes are left for the encoder's header. The sizes run from 32 to 32 + 1318 =
      // 1350 bytes.
      for (std::size_t j = 8; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(rng());
      enc.encode(d, parity);
      // Copied only after encode(), so that header bytes it writes into the datagram are part of
      // what the peer gets.
      sent.push_back(d);
    }
    ASSERT_EQ(parity.size(), 3u);
    // Parity covers everything after the first 6 bytes. With 1350-byte parity the width is 1344,
    // and a 32-byte datagram's remaining 26 bytes get 1318 zeros, since Reed-Solomon needs shards
    // of equal length.
    const std::size_t width = parity[0].size() - 6;
    std::vector<std::string> argv = {KCP_PEER_BINARY, "parity"};
    for (auto& d : sent) {
      std::vector<std::uint8_t> shard(d.begin() + 6, d.end());
      shard.resize(width, 0);
      argv.push_back(hex(shard));
    }
    Subprocess peer(argv);
    ASSERT_EQ(peer.wait(30s), 0) << peer.err();
    std::string want;
    for (auto& p : parity) want += hex(std::span(p).subspan(6)) + "\n";
    EXPECT_EQ(peer.out(), want);
  }
}

// Writes and reads run together because the echo comes back while data is still going out; sending
// everything first could fill the windows both ways. A write error takes precedence over the
// reader's result.
net::awaitable<Result<std::vector<std::uint8_t>>> roundTrip(Connection& conn, const std::vector<std::uint8_t>& data) {
  auto writer = [&]() -> net::awaitable<Result<>> {
    for (std::size_t off = 0; off < data.size(); off += 16 * 1024) {
      auto n = std::min<std::size_t>(16 * 1024, data.size() - off);
      if (auto w = co_await conn.write(net::buffer(data.data() + off, n)); !w) co_return w.error();
    }
    co_return Result<>{};
  };
  auto reader = [&]() -> net::awaitable<Result<std::vector<std::uint8_t>>> {
    // Sized in advance, so the read ends by count and needs no end of stream.
    std::vector<std::uint8_t> got(data.size());
    if (auto r = co_await readFull(conn, net::buffer(got)); !r) co_return r.error();
    co_return got;
  };
  auto [w, r] = co_await (writer() && reader());
  if (!w) co_return w.error();
  co_return r;
}

TEST(KcpInterop, EchoThroughTheLibraryWithLossRepairedByEachSidesParity) {
  Subprocess peer({KCP_PEER_BINARY, "echo"});
  ASSERT_TRUE(peer.waitForOutput("\n")) << peer.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(peer.out().substr(peer.out().rfind(':') + 1)));

  net::io_context ioc;
  auto relay = std::make_shared<LossyUdpRelay>(
      ioc.get_executor(), net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), port),
      LossyUdpRelay::Options{.loss = 0.05, .reorder = 0.05, .seed = 9});
  relay->start();
  std::vector<std::uint8_t> data(3 << 20);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Empty until the coroutine has finished or failed to dial; the loop below polls it.
  std::optional<Result<std::vector<std::uint8_t>>> result;
  SessionStats stats;
  net::co_spawn(ioc, [&]() -> net::awaitable<void> {
    KCPTransport t;
    auto conn = co_await t.dial(fmt::format("127.0.0.1:{}", relay->endpoint().port()), Clock::now() + 5s);
    if (!conn) {
      result = conn.error();
      co_return;
    }
    result = co_await withDeadline(roundTrip(**conn, data), Clock::now() + 100s);
    // Taken while the connection is still open. Nothing suspends between setting result and the
    // close, so the loop cannot see a result without its statistics.
    stats = static_cast<KCPConnection&>(**conn).stats();
    (*conn)->close();
  }, logEscaped("client"));
  // Up to 110 s, more than the 5 s for dialling and 100 s for the transfer together, so the
  // coroutine's own deadlines expire first.
  for (int i = 0; i < 1100 && !result; ++i) ioc.run_for(100ms);
  relay->stop();
  // Gives handlers left over from the close and the stop a chance to run before live sessions are
  // counted.
  ioc.run_for(100ms);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().text();
  EXPECT_TRUE(**result == data);
  EXPECT_EQ(KCPConnection::liveSessions(), 0u);

  // Our side rebuilt datagrams from the library's parity, and the library from ours, each
  // without a single refusal: a wrong matrix, size field or padding would show as errors.
  EXPECT_GT(stats.recovered, 0u);
  EXPECT_EQ(stats.inputErrors, 0u);
  EXPECT_LE(stats.largestDatagramSent, 1350u);
  // The peer's counters are read after it has exited, when its output is complete.
  peer.signal(SIGTERM);
  ASSERT_EQ(peer.wait(10s), 0) << peer.err();
  std::smatch m;
  const std::string out = peer.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(FECRecovered (\d+) FECErrs (\d+) KCPInErrors (\d+))")))
      << out;
  EXPECT_GT(std::stoull(m[1]), 0u);
  EXPECT_EQ(std::stoull(m[2]), 0u);
  EXPECT_EQ(std::stoull(m[3]), 0u);
}

}  // namespace
}  // namespace tovan::transport::kcp
