/*
 * Drives TestNode over real loopback sockets with a client put together by hand from the wire
 * helpers, checking that good sessions carry bytes unchanged and that broken wire forms are
 * counted and cost the connection. The fixture's io_context runs the node, the destinations and
 * the client coroutine that `runFor` is given; afterwards the test reads the node's counters. The
 * client coroutines report through Results, since the ASSERT macros use a plain `return`, which a
 * coroutine cannot contain. The last test starts the node program as a process of its own and
 * judges it by its output and exit code.
 */
#include "node/test_node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/async_test_util.hpp"
#include "base/worker_pool.hpp"
#include "client/frame.hpp"
#include "client/wire_records.hpp"
#include "client/wire_test_util.hpp"
#include "crypto/cipher.hpp"
#include "subprocess.hpp"
#include "transport/io.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/ws/ws_transport.hpp"
#include <boost/asio/detached.hpp>

namespace tovan::testnode {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using net::ip::udp;
using client::ascii;
using client::Bytes;
using client::framed;
using client::header;

constexpr const char* kToken = "node-test-token";

// Built in place as the value, so the string cannot be taken for an error.
Result<std::string> text(std::string s) { return {boost::system::in_place_value, std::move(s)}; }

net::awaitable<Result<transport::TcpStream>> dialNode(std::uint16_t port) {
  tcp::socket s(co_await net::this_coro::executor);
  auto [ec] = co_await s.async_connect({net::ip::make_address("127.0.0.1"), port}, noThrow);
  if (ec) co_return Error::from(ec);
  co_return transport::TcpStream(std::move(s));
}

// The client's side done by hand: handshake (with the cipher when a key is given) and target.
struct Opened {
  std::optional<crypto::Cipher> cipher;
  client::HandshakeResponse reply;
};
// A refused token is not an error here: it comes back as a reply whose `Success` is false, which
// callers must check. Errors mean that the transfer or the decoding failed.
net::awaitable<Result<Opened>> handshake(transport::Connection& conn, std::string token, bool encrypt) {
  Opened o;
  std::string keyText;
  if (encrypt) {
    auto key = crypto::NewSessionKey();
    o.cipher = *crypto::NewCipher(*key);
    keyText = crypto::Base64Encode(*key);
  }
  auto req = client::encodeHandshakeRequest({token, keyText});
  // The request goes out in the clear even with encryption on, as it carries the key. Encryption
  // begins with the node's reply.
  if (auto w = co_await client::sendDataWithLength(conn, *req); !w) co_return w.error();
  auto reply = co_await client::receiveDataWithLength(conn);
  if (!reply) co_return reply.error();
  if (o.cipher) *reply = o.cipher->Clone().Decrypt(*reply);
  auto r = client::decodeHandshakeResponse(*reply);
  if (!r) co_return r.error();
  o.reply = *r;
  co_return o;
}

net::awaitable<Result<>> sendTarget(transport::Connection& conn, const Opened& o, client::TargetInfo t) {
  auto payload = client::encodeTargetInfo(t);
  // A fresh clone, matching the one with which the node decrypts this record.
  if (o.cipher) *payload = o.cipher->Clone().Encrypt(*payload);
  co_return co_await client::sendDataWithLength(conn, *payload);
}

// True once the node has dropped the connection.
net::awaitable<Result<bool>> droppedByNode(transport::Connection& conn) {
  std::array<char, 256> buf;
  // Whatever the node still sends is read and thrown away. The bound makes a node that keeps on
  // sending count as not having hung up, instead of looping for ever.
  for (int i = 0; i < 100; ++i) {
    auto n = co_await conn.readSome(net::buffer(buf));
    // A reset counts as well: TCP may send one instead of a normal end when a socket is closed
    // with unread bytes in it.
    if (!n) co_return n.error().is(net::error::eof) || n.error().is(net::error::connection_reset);
  }
  co_return false;
}

// Runs until the acceptor fails or is closed. Each connection gets its own coroutine, so several
// relays can echo at once.
net::awaitable<void> echoServer(tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(noThrow);
    if (ec) co_return;
    // The socket is passed as a parameter, which the coroutine's frame keeps. A capture would be
    // gone with the temporary lambda at the first suspension.
    net::co_spawn(
        acc.get_executor(),
        [](tcp::socket s) -> net::awaitable<void> {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(net::buffer(buf), noThrow);
            if (rec) break;
            auto [wec, wn] = co_await net::async_write(s, net::buffer(buf.data(), n), noThrow);
            if (wec) break;
          }
          // Passes the client's end back, so the node's downward direction can finish too.
          s.shutdown(tcp::socket::shutdown_send);
        }(std::move(sock)),
        net::detached);
  }
}

class TestNodeTest : public ::testing::Test {
 protected:
  // Sets the token whatever the options say. A second call in one test replaces the node,
  // destroying the previous one, and the new node's counters start at zero.
  TestNode& start(NodeOptions o) {
    o.token = kToken;
    node = std::make_unique<TestNode>(ioc.get_executor(), o);
    auto port = node->start();
    EXPECT_TRUE(port) << port.error().text();
    return *node;
  }
  // Declared before `node` and so destroyed after it: the node's destructor still posts work to
  // this context.
  net::io_context ioc;
  std::unique_ptr<TestNode> node;
};

// Sends `bytes` raw after a good handshake (or instead of it) and reports whether the node hung up.
net::awaitable<Result<bool>> sendRaw(std::uint16_t port, bool handshakeFirst, Bytes bytes) {
  auto conn = co_await dialNode(port);
  if (!conn) co_return conn.error();
  if (handshakeFirst) {
    // No cipher, so the node reads the raw bytes that follow exactly as given.
    auto o = co_await handshake(*conn, kToken, false);
    if (!o) co_return o.error();
  }
  if (auto w = co_await conn->write(net::buffer(bytes)); !w) co_return w.error();
  co_return co_await droppedByNode(*conn);
}

TEST_F(TestNodeTest, DeviationsAreCountedAndDropTheConnection) {
  auto& n = start({});
  const Bytes fixintPort = {0x84, 0xa7, 'a', 'd', 'd', 'r', 'e', 's', 's', 0xa9, '1', '2', '7', '.', '0', '.', '0',
                            '.', '1', 0xa4, 'p', 'o', 'r', 't', 0x50, 0xa7, 'c', 'o', 'm', 'm', 'a', 'n', 'd', 0xcc,
                            0x01, 0xad, 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', '_', 't', 'y', 'p', 'e', 0xcc, 0x00};
  struct Case {
    const char* name;
    bool handshakeFirst;
    Bytes bytes;
  };
  // The oversized case sends just a header announcing 1048577 bytes, one more than 1 MiB, and no
  // payload. The node has to refuse on the length alone.
  std::vector<Case> table = {
      {"handshake map with three entries", false, framed({0x83, 0xa5, 't', 'o', 'k', 'e', 'n', 0xa0})},
      {"handshake frame above 1 MiB", false, header(1048577)},
      {"target port as a fixint", true, framed(fixintPort)},
  };
  std::size_t want = 0;
  for (auto& c : table) {
    SCOPED_TRACE(c.name);
    auto dropped = runFor(ioc, sendRaw(n.port(), c.handshakeFirst, c.bytes));
    ASSERT_TRUE(dropped) << dropped.error().text();
    EXPECT_TRUE(*dropped);
    // All cases share one node, so the count must grow by exactly one each time: a deviation is
    // neither missed nor counted twice, and the node still serves the next client.
    EXPECT_EQ(n.violationCount(), ++want);
  }
  // A session is recorded only after a valid target record, which no case sends.
  EXPECT_TRUE(n.sessions().empty());
}

// Returns "intact" or "corrupted" for a completed echo. A refused token becomes an error carrying
// the node's own message, so that a test can compare it.
net::awaitable<Result<std::string>> openAndEcho(std::uint16_t nodePort, std::string token, bool encrypt,
                                                client::TargetInfo target, std::size_t bytes) {
  auto conn = co_await dialNode(nodePort);
  if (!conn) co_return conn.error();
  auto o = co_await handshake(*conn, token, encrypt);
  if (!o) co_return o.error();
  if (!o->reply.Success) co_return Error(o->reply.Message);
  if (auto w = co_await sendTarget(*conn, *o, target); !w) co_return w.error();
  std::string up(bytes, '\0');
  // A period of 23 does not divide the relay's 64 KiB chunk: 65536 leaves 9 over, so each chunk
  // starts at another letter and a lost or swapped one shows up in the comparison.
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>('a' + i % 23);
  std::string down(bytes, '\0');
  // Both directions at once, as a relay runs them.
  auto send = [](transport::Connection& c, std::string& s) -> net::awaitable<Result<>> {
    if (auto w = co_await c.write(net::buffer(s)); !w) co_return w;
    co_return co_await c.shutdownSend();
  };
  // Sending everything before reading could stall: once the buffers along the way are full of
  // echoed bytes, the echo server stops reading and so does the node.
  auto [w, r] = co_await (send(*conn, up) && transport::readFull(*conn, net::buffer(down)));
  if (!w) co_return w.error();
  if (!r) co_return r.error();
  co_return text(down == up ? "intact" : "corrupted");
}

TEST_F(TestNodeTest, RelaysToLoopbackWithAndWithoutTheCipher) {
  auto& n = start({});
  tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::co_spawn(ioc, echoServer(echo), net::detached);
  const std::uint16_t port = echo.local_endpoint().port();
  for (bool encrypt : {false, true}) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
      client::TargetInfo target{host, port, 1, 0};
      // 3 MiB and 17 bytes take many relay chunks and do not end on a chunk boundary.
      auto r = runFor(ioc, openAndEcho(n.port(), kToken, encrypt, target, 3 * 1024 * 1024 + 17));
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "intact");
    }
  }
  // Two cipher settings times two hosts. The "localhost" runs also cover the one name the node
  // accepts.
  EXPECT_EQ(n.sessions().size(), 4u);
  EXPECT_EQ(n.violationCount(), 0u);
}

// Connections placed on io_contexts of their own threads, as the node program places them: several
// at once, each with its destination on the thread its connection was placed on.
TEST_F(TestNodeTest, RelaysConnectionsPlacedOnWorkerThreads) {
  WorkerPool workers(2);
  NodeOptions o;
  // The node and its accept loop stay on `ioc`; only the accepted connections move to the workers.
  o.connectionExecutors = workers.executors();
  auto& n = start(o);
  tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
  net::co_spawn(ioc, echoServer(echo), net::detached);
  client::TargetInfo target{"127.0.0.1", echo.local_endpoint().port(), 1, 0};
  auto four = [&]() -> net::awaitable<Result<std::string>> {
    auto one = [&](bool encrypt) { return openAndEcho(n.port(), kToken, encrypt, target, 1024 * 1024 + 5); };
    // These coroutines do not start when created. The `&&` below starts all four, so their
    // sessions overlap.
    auto w = one(false), x = one(true), y = one(false), z = one(true);
    auto [a, b, c, d] = co_await (std::move(w) && std::move(x) && std::move(y) && std::move(z));
    // The first result that failed or came back corrupted stands for the whole run.
    for (auto* r : {&a, &b, &c, &d})
      if (!*r || **r != "intact") co_return *r;
    co_return text("intact");
  };
  auto r = runFor(ioc, four());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "intact");
  EXPECT_EQ(n.sessions().size(), 4u);
  EXPECT_EQ(n.violationCount(), 0u);
  // The accept waiting on ioc holds a socket of the next worker: let it end before the workers do.
  node.reset();
  // A context that has run out of work is stopped, and `run_for` would return at once without
  // this.
  ioc.restart();
  ioc.run_for(100ms);
  workers.stop();
}

TEST_F(TestNodeTest, RefusesTokensAndNonLoopbackDestinations) {
  auto& n = start({.refuseMessage = "nope"});
  // `nowhere` is never dialled, because the token is refused before a target is sent. `outsider`
  // comes from a block reserved for documentation.
  client::TargetInfo nowhere{"127.0.0.1", 9, 1, 0}, outsider{"192.0.2.1", 80, 1, 0};
  auto refused = runFor(ioc, openAndEcho(n.port(), "other", true, nowhere, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "nope");

  auto outside = runFor(ioc, openAndEcho(n.port(), kToken, false, outsider, 1));
  // The handshake succeeds here; the failure is the node dropping the connection after it has read
  // the target.
  ASSERT_FALSE(outside);
  EXPECT_EQ(n.refusedDestinations(), 1u);
  // Both clients kept to the protocol, so a refusal must not count as a violation.
  EXPECT_EQ(n.violationCount(), 0u);
}

net::awaitable<Result<std::string>> udpRoundTrip(std::uint16_t nodePort, std::uint16_t udpPort) {
  auto conn = co_await dialNode(nodePort);
  if (!conn) co_return conn.error();
  auto o = co_await handshake(*conn, kToken, true);
  if (!o) co_return o.error();
  client::TargetInfo target{"0.0.0.0", 0, 3, 1};  // named: gcc 12 mishandles braced temporaries here
  if (auto w = co_await sendTarget(*conn, *o, target); !w) co_return w.error();
  Bytes pkt = {1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(udpPort >> 8), static_cast<std::uint8_t>(udpPort)};
  for (char c : std::string("dns?")) pkt.push_back(static_cast<std::uint8_t>(c));
  // Not encrypted although the session has a cipher: it covers the handshake reply and the target
  // record, not the packets.
  if (auto w = co_await client::sendDataWithLength(*conn, pkt); !w) co_return w.error();
  auto back = co_await client::receiveDataWithLength(*conn);
  if (!back) co_return back.error();
  co_return text(std::string(back->begin(), back->end()));
}

TEST_F(TestNodeTest, UdpAssociateCarriesPacketsToLoopback) {
  auto& n = start({});
  udp::socket echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = echo.local_endpoint().port();
  std::array<char, 1500> buf;
  udp::endpoint from;
  // Armed once, which is enough for the single datagram sent. `buf` and `from` must live until the
  // handler has run inside `runFor`.
  echo.async_receive_from(net::buffer(buf), from, [&](boost::system::error_code ec, std::size_t len) {
    if (!ec) echo.send_to(net::buffer(buf.data(), len), from);
  });
  auto r = runFor(ioc, udpRoundTrip(n.port(), port));
  ASSERT_TRUE(r) << r.error().text();
  // The reply names the echo socket as its source, so its header equals the one that was sent. The
  // list constructor keeps the zero bytes, at which a C string would end.
  std::string want = {1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  EXPECT_EQ(*r, want + "dns?");
  ASSERT_EQ(n.sessions().size(), 1u);
  EXPECT_EQ(n.sessions()[0].target.Command, 3);
}

// h2c: the upgrade request exactly as the client writes it.
net::awaitable<Result<std::string>> h2cUpgrade(std::uint16_t port, std::string request, bool doHandshake) {
  auto conn = co_await dialNode(port);
  if (!conn) co_return conn.error();
  if (auto w = co_await conn->write(net::buffer(request)); !w) co_return w.error();
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so nothing behind the blank line is consumed. With an early reply, the
    // handshake response comes right there and `handshake` still has to find it.
    auto n = co_await conn->readSome(net::buffer(&c, 1));
    // A node that hangs up within the head is no error; the caller gets what had arrived, possibly
    // nothing.
    if (!n && n.error().is(net::error::eof)) co_return text(head);
    if (!n) co_return n.error();
    head += c;
  }
  if (!doHandshake) co_return text(head);
  auto o = co_await handshake(*conn, kToken, false);
  if (!o) co_return o.error();
  co_return text(head + (o->reply.Success ? "accepted" : "refused"));
}

TEST_F(TestNodeTest, H2cUpgradeThenTheTunnel) {
  const std::string good =
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: \r\n\r\n";
  {
    auto& n = start({.protocol = "h2c", .path = "/x"});
    auto r = runFor(ioc, h2cUpgrade(n.port(), good, true));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(*r, ::testing::StartsWith("HTTP/1.1 101 "));
    EXPECT_THAT(*r, ::testing::EndsWith("\r\n\r\naccepted"));
    EXPECT_EQ(n.violationCount(), 0u);
  }
  {
    // The reply rides in the same write as the 101.
    auto& n = start({.protocol = "h2c", .path = "/x", .h2cEarlyReply = true});
    // The client still sends its request first and then reads the reply, which may have been
    // waiting since the upgrade. The handshake runs without a cipher, as the early reply demands.
    auto r = runFor(ioc, h2cUpgrade(n.port(), good, true));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(*r, ::testing::EndsWith("accepted"));
    EXPECT_EQ(n.violationCount(), 0u);
  }
  {
    // Any status other than 101 refuses the upgrade, so only the head is read and no handshake is
    // tried.
    auto& n = start({.protocol = "h2c", .path = "/x", .h2cStatus = 404});
    auto r = runFor(ioc, h2cUpgrade(n.port(), good, false));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_THAT(*r, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  }
  {
    auto& n = start({.protocol = "h2c", .path = "/x"});
    std::string bracketed = good;
    // Swaps the 9 characters of the Host value for an IPv6 literal and leaves the rest of the
    // request as it was.
    bracketed.replace(bracketed.find("127.0.0.1"), 9, "[::1]");
    // The outcome is not looked at; the test is about the violation being counted.
    runFor(ioc, h2cUpgrade(n.port(), bracketed, false));
    EXPECT_EQ(n.violationCount(), 1u);
  }
}

// A WebSocket client that cuts its writes as it is told.
net::awaitable<Result<bool>> wsSession(std::uint16_t port, bool frameAsOneMessage) {
  websocket::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint{net::ip::make_address("127.0.0.1"), port}, noThrow);
  if (ec) co_return Error::from(ec);
  ws.binary(true);
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", noThrow);
  if (hec) co_return Error::from(hec);
  auto req = *client::encodeHandshakeRequest({kToken, ""});
  if (frameAsOneMessage) {
    auto all = framed(req);
    co_await ws.async_write(net::buffer(all), noThrow);
  } else {
    auto h = header(req.size());
    co_await ws.async_write(net::buffer(h), noThrow);
    co_await ws.async_write(net::buffer(req), noThrow);
  }
  beast::flat_buffer in;
  // Any message from the node counts as an answer; its content is not checked.
  auto [rec, n] = co_await ws.async_read(in, noThrow);
  co_return !rec;  // the node answered
}

TEST_F(TestNodeTest, WebSocketFramesMustComeAsTwoMessages) {
  auto& n = start({.protocol = "ws", .path = "/ws"});
  auto ok = runFor(ioc, wsSession(n.port(), false));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(n.violationCount(), 0u);

  // The same bytes as before in a single message. Only the cut differs, so the violation can come
  // from nothing else.
  auto merged = runFor(ioc, wsSession(n.port(), true));
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_FALSE(*merged);
  EXPECT_EQ(n.violationCount(), 1u);
}

// Leaves after the reply without sending a target. The node then fails to read the next frame,
// which it treats as a hang-up and not as a violation.
net::awaitable<Result<bool>> handshakeOnly(std::uint16_t port) {
  auto conn = co_await dialNode(port);
  if (!conn) co_return conn.error();
  auto o = co_await handshake(*conn, kToken, true);
  if (!o) co_return o.error();
  co_return o->reply.Success;
}

// A destination that answers at once and half-closes, then counts what still comes up.
net::awaitable<void> answerThenCount(tcp::acceptor& acc, std::size_t* counted) {
  auto [ec, s] = co_await acc.async_accept(noThrow);
  if (ec) co_return;
  co_await net::async_write(s, net::buffer(std::string("bye")), noThrow);
  // Sent at once, so the destination's end reaches the node while the client may still be
  // uploading.
  s.shutdown(tcp::socket::shutdown_send);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(net::buffer(buf), noThrow);
    if (rec) break;
    *counted += n;
  }
}

net::awaitable<Result<std::string>> uploadOverWs(std::uint16_t nodePort, std::uint16_t destPort, std::size_t bytes) {
  transport::ws::WSTransport ws("/api/v1/rpc/message");
  auto conn = co_await ws.dial(fmt::format("127.0.0.1:{}", nodePort), Clock::now() + 5s);
  if (!conn) co_return conn.error();
  auto o = co_await handshake(**conn, kToken, true);
  if (!o) co_return o.error();
  client::TargetInfo target{"127.0.0.1", destPort, 1, 0};
  if (auto w = co_await sendTarget(**conn, *o, target); !w) co_return w.error();
  std::vector<char> chunk(64 * 1024, 'u');
  // Sends whole chunks, so `bytes` should be a multiple of 64 KiB for the total to match.
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    if (auto w = co_await (*conn)->write(net::buffer(chunk)); !w) co_return w.error();
  std::string down;
  std::array<char, 64> buf;
  // The client never ends its own side here, so this loop finishes only when the node passes the
  // destination's end on.
  for (;;) {
    auto n = co_await (*conn)->readSome(net::buffer(buf));
    if (!n && n.error().is(net::error::eof)) break;
    if (!n) co_return n.error();
    down.append(buf.data(), *n);
  }
  co_return text(down);
}

TEST_F(TestNodeTest, WebSocketPassesTheDestinationsEndOnWithoutLosingUpstreamBytes) {
  auto& n = start({.protocol = "ws"});
  tcp::acceptor dest(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::size_t counted = 0;
  net::co_spawn(ioc, answerThenCount(dest, &counted), net::detached);
  // 32 chunks, 2097152 bytes in all: enough for the upload to go on after the destination has
  // half-closed.
  const std::size_t up = 32 * 64 * 1024;
  auto r = runFor(ioc, uploadOverWs(n.port(), dest.local_endpoint().port(), up));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "bye");
  // `runFor` is done once the client is, while the node may still have bytes to deliver to the
  // destination.
  ioc.restart();
  ioc.run_for(300ms);  // the node passes the client's end on to the destination
  // Every uploaded byte arrived, although the destination had ended its own side first.
  EXPECT_EQ(counted, up);
  EXPECT_EQ(n.violationCount(), 0u);
}

TEST(TestNodeProgramTest, PrintsItsPortAndExitsNonZeroOnAViolationWhenStrict) {
  tirnel::testing::Subprocess proc({TIRNEL_BINARY_DIR "/tests/node/tovan-test-node", "--listen", "127.0.0.1:0",
                                    "--protocol", "tcp", "--token", kToken, "--strict"});
  // Waits for the whole line, so that the port is not parsed from half a number.
  ASSERT_TRUE(proc.waitForOutput("\n"));
  const auto port = static_cast<std::uint16_t>(std::stoi(proc.out()));
  ASSERT_GT(port, 0);

  // A context for the client alone, as the node runs in another process.
  net::io_context ioc;
  auto good = runFor(ioc, handshakeOnly(port));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_TRUE(*good);
  // Still running after 50 ms: the strict program must not exit on a clean session.
  EXPECT_FALSE(proc.wait(50ms)) << "a good handshake is no violation";
  // The result is ignored: the process's exit code and its stderr are what the test checks.
  runFor(ioc, sendRaw(port, false, framed({0x80})));
  EXPECT_EQ(proc.wait(), 3);
  EXPECT_THAT(proc.err(), ::testing::HasSubstr("PROTOCOL VIOLATION"));
  // The token given on the command line must not turn up in the log.
  EXPECT_THAT(proc.err(), ::testing::Not(::testing::HasSubstr(kToken)));
}

}  // namespace
}  // namespace tovan::testnode
