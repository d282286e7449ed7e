/*
 * Tests the packet formats and the relay. The format tests feed byte tables to the parsers and
 * encoders and compare the results, with an empty optional standing for a dropped packet. The
 * association tests play the other two parties over loopback sockets: the fixture's acceptor is
 * the node, and each test holds the application's control connection and UDP sockets. A test calls
 * associate() first, accepts the tunnel on the node's side, and then exchanges datagrams and
 * frames. How an association ended is read from result, which is set only once handleUDPAssociate
 * has returned. The last test drives UDPRelay directly to watch its list of senders.
 */
#include "client/socks5/udp_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/async_test_util.hpp"
#include "fakedns/dns_message.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::socks5 {
namespace {

using net::ip::tcp;
using net::ip::udp;

// Takes ints so that numbers and characters such as 'a' can stand in one list without a cast for
// each.
Bytes bytesOf(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
// Appends the characters without a terminating zero. The left side is taken by value, so the
// shared header constants stay unchanged when a test adds a payload to them.
Bytes operator+(Bytes a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}
Bytes operator+(Bytes a, const Bytes& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}
// Type is fixed at 1, the only value parseUDPOverTCPPacket accepts and the default that
// parseSOCKS5UDPRequest leaves in place.
UDPPacket packet(std::uint8_t frag, std::uint8_t atyp, std::string address, std::uint16_t port, std::string data) {
  return UDPPacket{1, frag, atyp, std::move(address), port, Bytes(data.begin(), data.end())};
}
const Bytes kV6Loopback = bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const Bytes kV6Mapped = bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1});
// Headers for 127.0.0.1 port 9: of a datagram from the application, of a packet from the node.
// Named here: g++ 12 cannot keep an initializer list's array inside a co_await expression.
const Bytes kToPort9 = bytesOf({0, 0, 0, 1, 127, 0, 0, 1, 0, 9});
// Differs from kToPort9 only in its third byte, the fragment number, so a drop can have no other
// cause.
const Bytes kFragmentToPort9 = bytesOf({0, 0, 1, 1, 127, 0, 0, 1, 0, 9});
const Bytes kToLocalhost9 = bytesOf({0, 0, 0, 3, 9}) + "localhost" + bytesOf({0, 9});
const Bytes kFromPort9 = bytesOf({1, 0, 1, 127, 0, 0, 1, 0, 9});
const Bytes kFromLocalhost9 = bytesOf({1, 0, 3, 9}) + "localhost" + bytesOf({0, 9});

struct ParseCase {
  const char* name;
  Bytes in;
  // Empty means the parser must refuse the input.
  std::optional<UDPPacket> want;
};

void expectParsed(const ParseCase& c, const std::optional<UDPPacket>& got) {
  // A failed ASSERT leaves only this helper, before got or c.want could be dereferenced while
  // empty; the caller's loop goes on with the next case.
  ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
  if (!got) return;
  EXPECT_EQ(got->Type, 1) << c.name;
  EXPECT_EQ(got->Fragment, c.want->Fragment) << c.name;
  EXPECT_EQ(got->AddressType, c.want->AddressType) << c.name;
  EXPECT_EQ(got->Address, c.want->Address) << c.name;
  EXPECT_EQ(got->Port, c.want->Port) << c.name;
  EXPECT_EQ(got->Data, c.want->Data) << c.name;
}

// The refused inputs sit right at the limits. For "domain longer than the datagram" the length
// byte says 10, so 4 + 1 + 10 + 2 = 17 bytes are needed and only 16 are there. The empty domain
// needs 4 + 1 + 0 + 2 = 7 bytes, has exactly those, and is accepted.
TEST(UDPPacketFormat, ApplicationDatagramsAndTheirDropRules) {
  const std::vector<ParseCase> cases = {
      {"ipv4", bytesOf({0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}) + "hi", packet(0, 1, "127.0.0.1", 8080, "hi")},
      {"ipv4, empty payload", bytesOf({0, 0, 0, 1, 1, 2, 3, 4, 0, 53}), packet(0, 1, "1.2.3.4", 53, "")},
      {"domain", bytesOf({0, 0, 0, 3, 9}) + "localhost" + bytesOf({0, 7}) + "x", packet(0, 3, "localhost", 7, "x")},
      {"empty domain", bytesOf({0, 0, 0, 3, 0, 0, 7}), packet(0, 3, "", 7, "")},
      {"ipv6", bytesOf({0, 0, 0, 4}) + kV6Loopback + bytesOf({0, 9}) + "q", packet(0, 4, "::1", 9, "q")},
      {"ipv4-mapped ipv6 is dotted", bytesOf({0, 0, 0, 4}) + kV6Mapped + bytesOf({0, 9}), packet(0, 4, "10.0.0.1", 9, "")},
      {"5 bytes", bytesOf({0, 0, 0, 1, 127}), std::nullopt},
      {"RSV set", bytesOf({0, 1, 0, 1, 127, 0, 0, 1, 0, 80}), std::nullopt},
      {"FRAG 1", bytesOf({0, 0, 1, 1, 127, 0, 0, 1, 0, 80}), std::nullopt},
      {"ATYP 2", bytesOf({0, 0, 0, 2, 127, 0, 0, 1, 0, 80}), std::nullopt},
      {"ipv4 without port", bytesOf({0, 0, 0, 1, 127, 0, 0, 1, 0}), std::nullopt},
      {"ipv6 short", bytesOf({0, 0, 0, 4}) + kV6Loopback + bytesOf({0}), std::nullopt},
      {"domain longer than the datagram", bytesOf({0, 0, 0, 3, 10}) + "localhost" + bytesOf({0, 7}), std::nullopt},
      {"domain without port", bytesOf({0, 0, 0, 3, 1, 'a', 0}), std::nullopt},
  };
  for (const auto& c : cases) expectParsed(c, parseSOCKS5UDPRequest(c.in));
}

// Unlike a datagram from the application, a packet from the node may carry a non-zero fragment,
// and it has to survive parsing. "domain cut" claims 5 name bytes and so needs 3 + 1 + 5 + 2 = 11
// bytes, but has 6.
TEST(UDPPacketFormat, NodePacketsKeepTheirFragmentAndDropTheMalformed) {
  const std::vector<ParseCase> cases = {
      {"ipv4", bytesOf({1, 0, 1, 127, 0, 0, 1, 0, 80}) + "pong", packet(0, 1, "127.0.0.1", 80, "pong")},
      {"fragment kept", bytesOf({1, 7, 1, 127, 0, 0, 1, 0, 80}), packet(7, 1, "127.0.0.1", 80, "")},
      {"domain", bytesOf({1, 0, 3, 1, 'a', 1, 0}) + "z", packet(0, 3, "a", 256, "z")},
      {"ipv6", bytesOf({1, 0, 4}) + kV6Loopback + bytesOf({0, 1}), packet(0, 4, "::1", 1, "")},
      {"3 bytes", bytesOf({1, 0, 1}), std::nullopt},
      {"type 2", bytesOf({2, 0, 1, 127, 0, 0, 1, 0, 80}), std::nullopt},
      {"ATYP 0", bytesOf({1, 0, 0, 127, 0, 0, 1, 0, 80}), std::nullopt},
      {"ipv4 cut", bytesOf({1, 0, 1, 127, 0, 0, 1, 0}), std::nullopt},
      {"ipv6 cut", bytesOf({1, 0, 4}) + kV6Loopback, std::nullopt},
      {"domain cut", bytesOf({1, 0, 3, 5, 'a', 'b'}), std::nullopt},
  };
  for (const auto& c : cases) expectParsed(c, parseUDPOverTCPPacket(c.in));
}

TEST(UDPPacketFormat, EncodingBothWays) {
  struct Case {
    const char* name;
    UDPPacket in;
    // The two forms differ in their headers: 1, 0 towards the node, and 0, 0, fragment towards the
    // application. From the address type on they are the same.
    std::optional<Bytes> toNode, toApplication;
  };
  // One byte more than the length byte can express.
  const std::string longName(256, 'a');
  const std::vector<Case> cases = {
      {"ipv4", packet(0, 1, "127.0.0.1", 53, "q"), bytesOf({1, 0, 1, 127, 0, 0, 1, 0, 53}) + "q",
       bytesOf({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}) + "q"},
      {"ipv4 from a mapped text", packet(0, 1, "::ffff:10.0.0.1", 1, ""), bytesOf({1, 0, 1, 10, 0, 0, 1, 0, 1}),
       bytesOf({0, 0, 0, 1, 10, 0, 0, 1, 0, 1})},
      {"the node's fragment goes back", packet(9, 1, "1.2.3.4", 2, ""), bytesOf({1, 0, 1, 1, 2, 3, 4, 0, 2}),
       bytesOf({0, 0, 9, 1, 1, 2, 3, 4, 0, 2})},
      {"domain", packet(0, 3, "localhost", 7, "x"), bytesOf({1, 0, 3, 9}) + "localhost" + bytesOf({0, 7}) + "x",
       bytesOf({0, 0, 0, 3, 9}) + "localhost" + bytesOf({0, 7}) + "x"},
      {"ipv6", packet(0, 4, "::1", 9, ""), bytesOf({1, 0, 4}) + kV6Loopback + bytesOf({0, 9}),
       bytesOf({0, 0, 0, 4}) + kV6Loopback + bytesOf({0, 9})},
      {"ipv4 text as ipv6 is mapped", packet(0, 4, "10.0.0.1", 9, ""), bytesOf({1, 0, 4}) + kV6Mapped + bytesOf({0, 9}),
       bytesOf({0, 0, 0, 4}) + kV6Mapped + bytesOf({0, 9})},
      {"ATYP 1 with an ipv6 text", packet(0, 1, "::1", 9, ""), std::nullopt, std::nullopt},
      {"ATYP 1 with a name", packet(0, 1, "localhost", 9, ""), std::nullopt, std::nullopt},
      {"ATYP 4 with a name", packet(0, 4, "localhost", 9, ""), std::nullopt, std::nullopt},
      {"name of 256 bytes", packet(0, 3, longName, 9, ""), std::nullopt, std::nullopt},
      {"ATYP 2", packet(0, 2, "1.2.3.4", 9, ""), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeUDPOverTCPPacket(c.in), c.toNode) << c.name;
    EXPECT_EQ(encodeSOCKS5UDPResponse(c.in), c.toApplication) << c.name;
  }
  // A name of 255 bytes is the longest that fits the length byte.
  EXPECT_TRUE(encodeUDPOverTCPPacket(packet(0, 3, std::string(255, 'a'), 9, "")));
}

TEST(UDPPacketFormat, ReplyNamesTheBoundIPv4Address) {
  auto v4 = encodeUDPReply(0, udp::endpoint(net::ip::make_address("127.0.0.1"), 0x1234));
  EXPECT_EQ(Bytes(v4.begin(), v4.end()), bytesOf({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  auto v6 = encodeUDPReply(0, udp::endpoint(net::ip::make_address("::1"), 80));
  EXPECT_EQ(Bytes(v6.begin(), v6.end()), bytesOf({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}));
}

// --- The relay with a stand-in node on a TCP socket ---

net::awaitable<std::optional<Bytes>> readFrame(tcp::socket& s) {
  std::array<std::uint8_t, 4> h;
  auto [ec, n] = co_await net::async_read(s, net::buffer(h), noThrow);
  if (ec) co_return std::nullopt;
  // Four length bytes, highest first. A length of 0 gives an empty payload, which callers can tell
  // from the empty optional that means the stream has ended.
  Bytes payload(std::size_t{h[0]} << 24 | std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3]);
  auto [ec2, n2] = co_await net::async_read(s, net::buffer(payload), noThrow);
  if (ec2) co_return std::nullopt;
  co_return payload;
}

// Passing length makes the header announce something other than the payload's size, which lets a
// test send an oversized header without the body.
net::awaitable<void> writeFrame(tcp::socket& s, const Bytes& payload, std::optional<std::uint32_t> length = {}) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  Bytes out = bytesOf({int(n >> 24), int(n >> 16 & 0xff), int(n >> 8 & 0xff), int(n & 0xff)}) + payload;
  co_await net::async_write(s, net::buffer(out), noThrow);
}

// A datagram within `limit`, or none.
net::awaitable<std::optional<Bytes>> receive(udp::socket& s, Clock::duration limit = 2s) {
  // Larger than the biggest UDP datagram, so nothing is cut off.
  Bytes buf(70000);
  net::steady_timer timer(s.get_executor(), limit);
  udp::endpoint from;
  // The first to finish cancels the other. Index 0 means the receive won; anything else is the
  // time limit.
  auto r = co_await (s.async_receive_from(net::buffer(buf), from, noThrow) || timer.async_wait(noThrow));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  buf.resize(n);
  co_return buf;
}

// True once a datagram to `port` is refused: nobody listens there any more.
net::awaitable<bool> portClosed(std::uint16_t port) {
  udp::socket probe(co_await net::this_coro::executor, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  // Connecting a UDP socket is what lets the system report a refused datagram back on it; an
  // unconnected socket would usually just hear nothing.
  probe.connect(udp::endpoint(net::ip::make_address("127.0.0.1"), port));
  std::array<std::uint8_t, 16> buf{};
  // Up to 50 rounds of 100 ms, about 5 seconds. Sending again each round matters, as the relay may
  // still hold the port at first and a refusal may be reported to the send, whose result is not
  // looked at.
  for (int i = 0; i < 50; ++i) {
    co_await probe.async_send(net::buffer(buf.data(), 1), noThrow);
    net::steady_timer timer(probe.get_executor(), 100ms);
    auto r = co_await (probe.async_receive(net::buffer(buf), noThrow) || timer.async_wait(noThrow));
    if (r.index() == 0 && std::get<0>(std::get<0>(r)) == net::error::connection_refused) co_return true;
  }
  co_return false;
}

net::awaitable<std::optional<tcp::socket>> acceptOne(tcp::acceptor& a) {
  auto [ec, s] = co_await a.async_accept(noThrow);
  if (ec) co_return std::nullopt;
  // The move has to be written out: a structured binding is not moved implicitly on return, and a
  // socket cannot be copied.
  co_return std::move(s);
}

// Port 0 gives each socket a port of its own, so the relay sees different senders.
udp::socket appSocket(net::any_io_executor ex) {
  return udp::socket(ex, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
}

// One association served by handleUDPAssociate, its control connection held by the test.
class AssociationTest : public ::testing::Test {
 protected:
  // Declared first so that the acceptor below can be built on it and is destroyed before it.
  net::io_context io;
  tcp::acceptor node{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  // Empty while the association is running; ended() polls it.
  std::optional<Result<>> result;
  std::optional<Request> tunnelled;
  bool failTunnel = false;
  // Stays null unless a test sets it, and null means port 53 is tunnelled. It is passed on inside
  // associate(), so it must be set before that call.
  std::shared_ptr<FakeDNSProvider> provider;

  // Stands in for opening the tunnel: it notes the request, then dials the fixture's acceptor or
  // fails on demand. handleUDPAssociate holds it by reference, and being a member keeps it alive
  // while the association runs.
  OnConnect onConnect = [this](transport::Connection&, Request req) -> net::awaitable<Result<ConnectionPtr>> {
    tunnelled = req;
    if (failTunnel) co_return Error("node unreachable");
    co_return co_await dialDirect("127.0.0.1", node.local_endpoint().port());
  };

  // The control connection after its reply, and the bound address the reply named.
  net::awaitable<std::pair<tcp::socket, udp::endpoint>> associate(std::array<std::uint8_t, 10>* replyOut = nullptr) {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor control(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket app(ex);
    // Can complete before the accept below is called, because the listening socket queues the
    // connection.
    co_await app.async_connect(control.local_endpoint(), noThrow);
    auto served = co_await acceptOne(control);
    Request req{5, kCmdUdpAssociate, kAtypIPv4, "0.0.0.0", 0};
    auto conn = std::make_unique<transport::TcpStream>(std::move(*served));
    // Spawned rather than awaited: handleUDPAssociate returns only when the association is over,
    // and the reply has to be read before that.
    net::co_spawn(ex, handleUDPAssociate(std::move(conn), req, onConnect, provider),
                  [this](std::exception_ptr, Result<> r) { result = std::move(r); });
    // Zero-filled, so a reply that does not arrive fails a test's check for version 5 instead of
    // leaving random bytes.
    std::array<std::uint8_t, 10> reply{};
    co_await net::async_read(app, net::buffer(reply), noThrow);
    if (replyOut) *replyOut = reply;
    // Bytes 4 to 7 are the address, 8 and 9 the port. On a failure reply this is the echoed
    // request address, not a bound socket.
    udp::endpoint bound(net::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
                        static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
    co_return std::pair{std::move(app), bound};
  }

  // Waits until the association has returned.
  net::awaitable<void> ended() {
    net::steady_timer t(co_await net::this_coro::executor);
    // At most 300 waits of 10 ms, about 3 seconds. It returns silently when time runs out, so the
    // tests check result themselves.
    for (int i = 0; i < 300 && !result; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(noThrow);
    }
  }
};

TEST_F(AssociationTest, CarriesDatagramsBothWaysToEverySender) {
  runTest(io, [this]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    std::array<std::uint8_t, 10> reply{};
    auto [control, bound] = co_await associate(&reply);
    CO_ASSERT(reply[0] == 5 && reply[1] == 0 && reply[3] == 1);
    CO_ASSERT(bound.address().to_string() == "127.0.0.1" && bound.port() != 0);
    CO_ASSERT(tunnelled && tunnelled->Command == kCmdUdpAssociate);
    auto nodeSide = co_await acceptOne(node);
    CO_ASSERT(nodeSide);

    auto a = appSocket(ex), b = appSocket(ex);
    // Before any sender is known, what the node sends has nowhere to go.
    co_await writeFrame(*nodeSide, kFromPort9 + "early");

    // A fragment is dropped and its sender not recorded; the next datagrams go up as packets.
    co_await a.async_send_to(net::buffer(kFragmentToPort9 + "frag"), bound, noThrow);
    co_await a.async_send_to(net::buffer(kToPort9 + "to ip"), bound, noThrow);
    auto up = co_await readFrame(*nodeSide);
    // Reading the frame also proves that a is recorded by now, since the relay records a sender
    // before it forwards the datagram.
    CO_ASSERT(up);
    EXPECT_EQ(*up, kFromPort9 + "to ip");
    co_await b.async_send_to(net::buffer(kToLocalhost9 + "to name"), bound, noThrow);
    up = co_await readFrame(*nodeSide);
    CO_ASSERT(up);
    // A name goes up as a name: the relay does not resolve it.
    EXPECT_EQ(*up, kFromLocalhost9 + "to name");

    // Every known sender gets what comes back; a malformed packet in between is skipped.
    Bytes badType = kFromPort9 + "bad type", fragment = kFromPort9 + "back";
    badType[0] = 2;
    // A fragment number other than 0 shows that the node's value reaches the application, where
    // want expects 3 in its third byte.
    fragment[1] = 3;
    co_await writeFrame(*nodeSide, badType);
    co_await writeFrame(*nodeSide, fragment);
    Bytes want = kToPort9 + "back";
    want[2] = 3;
    // b sent to another destination than a, yet both must get this packet, as the relay does not
    // match answers to senders.
    auto gotA = co_await receive(a), gotB = co_await receive(b);
    EXPECT_EQ(gotA, want);
    EXPECT_EQ(gotB, want);
    EXPECT_FALSE(co_await receive(a, 100ms)) << "the early packet must have been dropped";

    // The control connection's end ends the association: the UDP port and the tunnel close.
    control.close();
    co_await ended();
    CO_ASSERT(result);
    EXPECT_TRUE(*result) << result->error().text();
    EXPECT_TRUE(co_await portClosed(bound.port()));
    // No frame means the stream has ended: the node's side sees the tunnel closed.
    EXPECT_FALSE(co_await readFrame(*nodeSide));
  }());
}

TEST_F(AssociationTest, AnOversizedFrameFromTheNodeEndsTheAssociation) {
  runTest(io, [this]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto [control, bound] = co_await associate();
    auto nodeSide = co_await acceptOne(node);
    CO_ASSERT(nodeSide);
    auto a = appSocket(ex);
    // A header without payload is a complete datagram; it is sent only to make a a known sender.
    co_await a.async_send_to(net::buffer(kToPort9), bound, noThrow);
    CO_ASSERT(co_await readFrame(*nodeSide));

    // 65,535 bytes is still a frame (too big for a datagram, so it goes nowhere); then a small one.
    co_await writeFrame(*nodeSide, kFromPort9 + std::string(65535 - 9, 'x'));
    // Arrives only if the failed send before it was ignored. That payload of 65,526 bytes plus the
    // 10-byte header is 65,536, more than a UDP datagram over IPv4 can hold.
    co_await writeFrame(*nodeSide, kFromPort9 + "small");
    auto small = co_await receive(a);
    EXPECT_EQ(small, kToPort9 + "small");

    // One byte more ends the node's direction and with it the association, visibly.
    const Bytes none;
    co_await writeFrame(*nodeSide, none, 65536);
    std::array<std::uint8_t, 1> byte;
    // Nothing is sent on the control connection after the reply, so this read returns only when
    // the association ends.
    auto [ec, n] = co_await control.async_read_some(net::buffer(byte), noThrow);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    co_await ended();
    CO_ASSERT(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(co_await portClosed(bound.port()));
  }());
}

TEST_F(AssociationTest, TheNodeHangingUpEndsTheAssociation) {
  runTest(io, [this]() -> net::awaitable<void> {
    auto [control, bound] = co_await associate();
    auto nodeSide = co_await acceptOne(node);
    CO_ASSERT(nodeSide);
    // The relay's tunnel read fails, Close() stops the UDP loop, Run returns, and then the control
    // connection is closed.
    nodeSide->close();
    std::array<std::uint8_t, 1> byte;
    auto [ec, n] = co_await control.async_read_some(net::buffer(byte), noThrow);
    EXPECT_TRUE(ec) << "the control connection must end";
    co_await ended();
    // The node hanging up after the reply counts as a normal end, so the result is a success.
    EXPECT_TRUE(result && *result);
    EXPECT_TRUE(co_await portClosed(bound.port()));
  }());
}

TEST_F(AssociationTest, ATunnelFailureIsAnsweredWithAGeneralFailure) {
  // Set before associate(), because the tunnel is requested as soon as the association starts.
  failTunnel = true;
  runTest(io, [this]() -> net::awaitable<void> {
    std::array<std::uint8_t, 10> reply{};
    auto [control, bound] = co_await associate(&reply);
    EXPECT_EQ(Bytes(reply.begin(), reply.end()), bytesOf({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    co_await ended();
    CO_ASSERT(result && !*result);
    // The wrapping text comes first and the cause from onConnect follows, so both must survive to
    // the caller.
    EXPECT_EQ(result->error().text(), "连接服务器失败: node unreachable");
  }());
}

// A fixed stand-in for the fake DNS service.
class StubProvider : public FakeDNSProvider {
 public:
  // Notes each name it is asked for, so that a test can check the spelling and how often it was
  // called.
  std::optional<net::ip::address_v4> Allocate(const std::string& domain) override {
    names.push_back(domain);
    return net::ip::make_address_v4("127.100.0.7");
  }
  std::optional<net::ip::address_v6> AllocateV6(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetDomain(const net::ip::address&) override { return std::nullopt; }
  bool IsFakeIP(const net::ip::address&) override { return false; }
  // With false here the relay does not call AllocateV6, and an AAAA question gets a reply without
  // answers.
  bool SupportsIPv6() override { return false; }
  std::vector<std::string> names;
};

// The fixed ID lets the test match the reply to the query. The name is given with its root dot, as
// it should come back in the answer.
Bytes dnsQuery(const std::string& name, std::uint16_t type) {
  fakedns::DNSMessage q;
  q.Hdr.ID = 0x4242;
  q.Hdr.RD = true;
  q.Questions.push_back({name, type, fakedns::kClassIN});
  return *fakedns::EncodeMessage(q);
}

TEST_F(AssociationTest, QueriesToPort53AreAnsweredLocallyWhileFakeDNSRuns) {
  auto stub = std::make_shared<StubProvider>();
  // The fixture sees only the interface; stub keeps the concrete type so that its names can be
  // read at the end.
  provider = stub;
  runTest(io, [this, stub]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto [control, bound] = co_await associate();
    auto nodeSide = co_await acceptOne(node);
    CO_ASSERT(nodeSide);
    auto a = appSocket(ex);
    const Bytes toDNS = bytesOf({0, 0, 0, 1, 10, 0, 0, 53, 0, 53});
    struct Case {
      std::uint16_t type;
      // The MX and AAAA cases expect a reply with no answers and no error code, rather than
      // silence or a trip to the node.
      std::size_t answers;
    } cases[] = {{fakedns::kTypeA, 1}, {fakedns::kTypeMX, 0}, {fakedns::kTypeAAAA, 0}};
    for (const auto& c : cases) {
      co_await a.async_send_to(net::buffer(toDNS + dnsQuery("mail.test.", c.type)), bound, noThrow);
      auto back = co_await receive(a);
      CO_ASSERT(back && back->size() > toDNS.size());
      EXPECT_EQ(Bytes(back->begin(), back->begin() + 10), toDNS) << "answered as from the server asked";
      // The SOCKS5 header takes 10 bytes for an IPv4 address: 4 up to the type, 4 for the address
      // and 2 for the port. The DNS message follows.
      auto reply = fakedns::DecodeMessage(std::span(*back).subspan(10));
      CO_ASSERT(reply);
      EXPECT_EQ(reply->Hdr.ID, 0x4242);
      EXPECT_TRUE(reply->Hdr.QR);
      EXPECT_EQ(reply->Hdr.Rcode, 0);
      EXPECT_EQ(reply->Answers.size(), c.answers) << fakedns::TypeName(c.type);
      if (c.answers) {
        EXPECT_EQ(reply->Answers[0].TTL, 3600u);
        EXPECT_EQ(reply->Answers[0].Data, bytesOf({127, 100, 0, 7}));
        EXPECT_EQ(reply->Answers[0].Name, "mail.test.");
      }
    }
    // Exactly one entry: only the A question allocates, and the name arrives without its root dot.
    EXPECT_EQ(stub->names, std::vector<std::string>{"mail.test"});
    // Nothing of that went to the node: the next frame there is the next ordinary datagram.
    co_await a.async_send_to(net::buffer(kToPort9 + "after"), bound, noThrow);
    auto up = co_await readFrame(*nodeSide);
    CO_ASSERT(up);
    EXPECT_EQ(*up, kFromPort9 + "after");
    control.close();
    co_await ended();
  }());
}

TEST_F(AssociationTest, WithoutFakeDNSPort53IsTunnelledLikeAnyOther) {
  runTest(io, [this]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto [control, bound] = co_await associate();
    auto nodeSide = co_await acceptOne(node);
    CO_ASSERT(nodeSide);
    auto a = appSocket(ex);
    const Bytes toDNS = bytesOf({0, 0, 0, 1, 10, 0, 0, 53, 0, 53});
    const Bytes query = dnsQuery("mail.test.", fakedns::kTypeA);
    co_await a.async_send_to(net::buffer(toDNS + query), bound, noThrow);
    auto up = co_await readFrame(*nodeSide);
    CO_ASSERT(up);
    // The same destination and query bytes behind the node's header: without a provider the relay
    // does not look into the DNS message.
    EXPECT_EQ(*up, bytesOf({1, 0, 1, 10, 0, 0, 53, 0, 53}) + query);
    control.close();
    co_await ended();
  }());
}

TEST(UDPRelayTest, RemembersOnlyTheMostRecentSenders) {
  net::io_context io;
  runTest(io, []() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor node(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    auto server = co_await dialDirect("127.0.0.1", node.local_endpoint().port());
    auto nodeSide = co_await acceptOne(node);
    CO_ASSERT(server && nodeSide);
    UDPRelay relay(ex, std::move(*server));
    // No colon, so it fails before the socket is opened, as does the next one. That leaves the
    // relay usable for the valid Start below.
    EXPECT_FALSE(relay.Start("127.0.0.1"));
    EXPECT_EQ(relay.Start("nowhere:0").error().text().rfind("解析 UDP 地址失败: ", 0), 0u);
    auto bound = relay.Start("127.0.0.1:0");
    CO_ASSERT(bound);
    bool done = false;
    // Run works on the local relay by reference, so the test has to wait for done before this
    // coroutine ends.
    net::co_spawn(ex, relay.Run(), [&done](std::exception_ptr) { done = true; });

    std::vector<udp::socket> senders;
    // 64 + 6 = 70 senders, so the first six, 0 to 5, are pushed out and number 6 is the oldest one
    // left.
    for (std::size_t i = 0; i < kMaxUDPClients + 6; ++i) {
      senders.push_back(appSocket(ex));
      co_await senders.back().async_send_to(net::buffer(kToPort9), *bound, noThrow);
      // Waiting for the frame makes sure this sender is recorded before the next one sends, which
      // fixes the order of the list.
      CO_ASSERT(co_await readFrame(*nodeSide));
    }
    EXPECT_EQ(relay.clients().size(), kMaxUDPClients);
    EXPECT_EQ(relay.clients().front(), senders.back().local_endpoint());
    auto known = [&](const udp::socket& s) {
      // Exactly one, so an endpoint listed twice fails as well as a missing one.
      return std::count(relay.clients().begin(), relay.clients().end(), s.local_endpoint()) == 1;
    };
    EXPECT_FALSE(known(senders[0]));
    EXPECT_TRUE(known(senders[6]));
    // A sender heard again moves to the front instead of being listed twice.
    co_await senders[6].async_send_to(net::buffer(kToPort9), *bound, noThrow);
    CO_ASSERT(co_await readFrame(*nodeSide));
    EXPECT_EQ(relay.clients().front(), senders[6].local_endpoint());
    EXPECT_EQ(relay.clients().size(), kMaxUDPClients);

    relay.Close();
    net::steady_timer t(ex);
    // Closing only makes the pending operations fail; the loops still need the executor to run
    // before Run can return, hence the polling for up to about 3 seconds.
    for (int i = 0; i < 300 && !done; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(noThrow);
    }
    EXPECT_TRUE(done);
  }());
}

}  // namespace
}  // namespace tovan::socks5
