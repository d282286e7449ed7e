/*
 * Checks the segment codec and the KCP state machine without sockets or real time. Link plays the
 * network: output callbacks put datagrams into one in-flight list with a delay, and a generator
 * with a fixed seed drops some of them. Pair::tick moves the clock, hands over what is due and
 * flushes both ends. The stream and window tests run on a Pair; the other KcpControl tests call it
 * directly, with literal clock values where time matters.
 */
#include "transport/kcp/kcp_control.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace tovan::transport::kcp {
namespace {

TEST(SegmentHeader, EncodesLittleEndianInPublishedOrder) {
  struct Case {
    SegmentHeader h;
    std::vector<std::uint8_t> bytes;
  };
  // The expected bytes are spelled out, so a mistake made alike in encoder and decoder still
  // shows: 1318 is 0x0526 and must appear as 0x26, 0x05.
  const Case cases[] = {
      {{0x11223344, kCmdPush, 0, 1024, 0x0a0b0c0d, 7, 5, 1318},
       {0x44, 0x33, 0x22, 0x11, 81, 0, 0x00, 0x04, 0x0d, 0x0c, 0x0b, 0x0a, 7, 0, 0, 0, 5, 0, 0, 0, 0x26, 0x05, 0, 0}},
      {{1, kCmdAck, 0, 30, 0xffffffff, 0xfffffffe, 0, 0},
       {1, 0, 0, 0, 82, 0, 30, 0, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, kCmdWindowAsk, 3, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 83, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(kSegmentHeaderSize);
    encodeSegmentHeader(c.h, out.data());
    EXPECT_EQ(out, c.bytes);
    auto back = decodeSegmentHeader(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.h);
  }
  // One byte short of a header, the largest size that must be refused.
  std::vector<std::uint8_t> shortHeader(23);
  EXPECT_FALSE(decodeSegmentHeader(shortHeader));
}

// Two control blocks joined by a simulated link with loss, reordering and a fixed delay, on a
// simulated clock.
struct Link {
  struct InFlight {
    std::uint32_t due;
    int to;
    std::vector<std::uint8_t> bytes;
  };
  std::mt19937 rng{7};
  double loss = 0;
  std::uint32_t now = 1000;
  std::vector<InFlight> flying;
  std::size_t largest = 0;
  std::size_t sent = 0;

  // The callback keeps this Link's address, so the Link must stay in place and outlive the control
  // block. Dropped datagrams still count in sent and largest.
  KcpControl::Output outputTo(int to) {
    return [this, to](std::span<std::uint8_t> d) {
      largest = std::max(largest, d.size());
      ++sent;
      if (std::uniform_real_distribution<>(0, 1)(rng) < loss) return;
      // Between 5 and 14 ms, so two datagrams of one flush at 1000 may land at 1014 and 1005, the
      // later one first.
      std::uint32_t delay = 5 + static_cast<std::uint32_t>(rng() % 10);  // jitter reorders
      flying.push_back({now + delay, to, {d.begin(), d.end()}});
    };
  }
};

struct Pair {
  explicit Pair(double loss, ArqOptions opts = {}) {
    link.loss = loss;
    // No FEC runs here, so these 8 bytes stay unused; tick() cuts them off before input, and the
    // two numbers must agree.
    opts.reserved = 8;
    a = std::make_unique<KcpControl>(42, opts, link.outputTo(1));
    b = std::make_unique<KcpControl>(42, opts, link.outputTo(0));
  }
  // Advances the clock by 1 ms: delivers due datagrams, flushes both every interval.
  void tick() {
    ++link.now;
    std::vector<Link::InFlight> due;
    std::erase_if(link.flying, [&](Link::InFlight& f) {
      // The signed difference keeps the order right even if the 32-bit clock wraps.
      if (static_cast<std::int32_t>(link.now - f.due) < 0) return false;
      due.push_back(std::move(f));
      return true;
    });
    // Input runs only after the erase is finished, so a datagram added to flying by a callback
    // cannot disturb the iteration.
    for (auto& f : due) {
      auto& to = f.to == 0 ? *a : *b;
      EXPECT_EQ(to.input(std::span<const std::uint8_t>(f.bytes).subspan(8), true, link.now), 0);
    }
    if (link.now % 10 == 0) {
      a->flush(link.now);
      b->flush(link.now);
    }
  }
  // Declared before a and b, hence destroyed after them: their callbacks point into it.
  Link link;
  std::unique_ptr<KcpControl> a, b;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The product repeats every 256 bytes; the shifted term adds one per 512, so a misplaced block
  // shows. Bytes 0 and 512 are 0 and 1.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

TEST(KcpControl, StreamArrivesIntactAndInOrderUnderLoss) {
  for (double loss : {0.0, 0.1, 0.3}) {
    SCOPED_TRACE(loss);
    Pair p(loss);
    const auto data = pattern(2 * 1024 * 1024 + 77);
    std::size_t fed = 0;
    std::vector<std::uint8_t> got, seg;
    // At most 600 s of simulated time, so a stalled transfer fails instead of hanging.
    for (int t = 0; t < 600000 && got.size() < data.size(); ++t) {
      while (fed < data.size() && !p.a->sendWindowFull()) {
        // 20000 is no multiple of the 1318-byte mss, so successive sends also go through the
        // partly filled last segment.
        std::size_t n = std::min<std::size_t>(20000, data.size() - fed);
        p.a->send(std::span(data).subspan(fed, n));
        fed += n;
      }
      p.tick();
      while (p.b->receive(seg)) {
        EXPECT_LE(seg.size(), p.b->mss());
        got.insert(got.end(), seg.begin(), seg.end());
      }
    }
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_LE(p.link.largest, 1350u);
    EXPECT_FALSE(p.a->deadLink());
  }
}

TEST(KcpControl, MssLeavesRoomForTheFecHeader) {
  KcpControl k(1, {.reserved = 8}, [](std::span<std::uint8_t>) {});
  EXPECT_EQ(k.mss(), 1318u);
}

TEST(KcpControl, ASilentPeerIsADeadLinkAfterItsTransmissions) {
  std::vector<std::size_t> sizes;
  KcpControl k(9, {.reserved = 8, .deadLink = 20}, [&](std::span<std::uint8_t> d) { sizes.push_back(d.size()); });
  const std::vector<std::uint8_t> hello(100, 1);
  k.send(hello);
  std::uint32_t now = 0;
  int flushes = 0;
  while (!k.deadLink() && now < 120000) {
    k.flush(now);
    now += 10;
    ++flushes;
  }
  EXPECT_TRUE(k.deadLink());
  EXPECT_EQ(sizes.size(), 21u);  // the first transmission and 20 resends on timeout
  // No RTT sample: RTO starts at 200 ms and grows by half of it per resend, so about 25 s.
  EXPECT_GT(now, 15000u);
  EXPECT_LT(now, 30000u);
}

TEST(KcpControl, ForeignConversationAndTruncatedSegmentsAreRefused) {
  std::vector<std::uint8_t> out;
  KcpControl sender(5, {}, [&](std::span<std::uint8_t> d) { out.assign(d.begin(), d.end()); });
  const std::vector<std::uint8_t> msg(50, 3);
  sender.send(msg);
  sender.flush(0);
  ASSERT_EQ(out.size(), 24u + 50u);
  KcpControl other(6, {}, [](std::span<std::uint8_t>) {});
  EXPECT_LT(other.input(out, true, 1), 0);
  KcpControl same(5, {}, [](std::span<std::uint8_t>) {});
  // 60 bytes hold the whole header but only 36 of the 50 data bytes that its len announces.
  EXPECT_LT(same.input(std::span(out).first(60), true, 1), 0);
  // The same control block takes the complete datagram afterwards, so the refused one left no
  // harmful state behind.
  EXPECT_EQ(same.input(out, true, 1), 0);
  std::vector<std::uint8_t> seg;
  ASSERT_TRUE(same.receive(seg));
  EXPECT_EQ(seg, msg);
}

TEST(KcpControl, AReceiverThatDoesNotReadClosesTheWindow) {
  ArqOptions opts;
  opts.sendWindow = 64;
  opts.receiveWindow = 16;
  Pair p(0, opts);
  // Exactly 200 full segments, far beyond both windows of 64 and 16.
  const auto data = pattern(200 * 1318);
  p.a->send(data);
  for (int t = 0; t < 3000; ++t) p.tick();
  EXPECT_EQ(p.b->readySegments(), 16u);  // the peer holds no more than its window
  EXPECT_EQ(p.a->remoteWindow(), 0u);
  std::vector<std::uint8_t> got, seg;
  for (int t = 0; t < 200000 && got.size() < data.size(); ++t) {
    p.tick();
    while (p.b->receive(seg)) got.insert(got.end(), seg.begin(), seg.end());
  }
  EXPECT_TRUE(got == data);  // the window reopens once read, with nothing lost
}

}  // namespace
}  // namespace tovan::transport::kcp
