/*
 * Runs WSTransport against Beast WebSocket servers on loopback and checks both what the node
 * receives and what the dialling side gets back. A test typically joins a server coroutine and a
 * client coroutine with && on one io_context, so an exception in either cancels the other, and the
 * two keep in step through the messages they exchange. Heartbeat tests shorten the Options timings
 * to see pongs, deadlines and interleaved pings within milliseconds. The coroutine lambdas capture
 * nothing and take parameters instead, because captures live in the lambda object, which can be
 * gone while its coroutine is still suspended.
 */
#include "transport/ws/ws_transport.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "base/async_test_util.hpp"

namespace tovan::transport::ws {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ServerWs = websocket::stream<tcp::socket>;

// Twice the other transports' limit: these bodies add WebSocket and TLS handshakes.
constexpr Clock::duration kBodyLimit = 20s;

// Port 0 has the system pick a free port, which addressOf reads back. The constructor also starts
// listening, so a client may connect before the server coroutine reaches its accept.
tcp::acceptor listenLocal(net::io_context& io) { return tcp::acceptor(io, {net::ip::make_address("127.0.0.1"), 0}); }

std::string addressOf(const tcp::acceptor& a) { return fmt::format("127.0.0.1:{}", a.local_endpoint().port()); }

// The node's side: a Beast WebSocket server, failing the test by throwing.
net::awaitable<ServerWs> acceptWs(tcp::acceptor& acceptor, http::request<http::empty_body>* seen = nullptr) {
  auto socket = co_await acceptor.async_accept(net::use_awaitable);
  socket.set_option(tcp::no_delay(true));  // small frames back to back: no Nagle stalls in the tests
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  // Reading the request apart from async_accept is what lets a test look at its target and
  // headers. Dropping buf afterwards loses nothing: the client sends no frame until it has the
  // handshake's response.
  co_await http::async_read(socket, buf, req, net::use_awaitable);
  ServerWs ws(std::move(socket));
  co_await ws.async_accept(req, net::use_awaitable);
  if (seen) *seen = req;
  co_return ws;
}

// Turns a failed dial into an exception carrying the error's text, so a test body never goes on
// without a connection. Tests that expect a failure call dial themselves.
net::awaitable<std::unique_ptr<Connection>> dialOrThrow(WSTransport& transport, std::string address) {
  auto conn = co_await transport.dial(std::move(address), Clock::now() + 5s);
  if (!conn) throw std::runtime_error(conn.error().text());
  co_return std::move(*conn);
}

std::string text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

TEST(WSTransport, UrlPathAndHandshakeHeaders) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  auto address = addressOf(acceptor);
  // One dial: the address and path given to the transport, and the request target the node must
  // then see.
  struct Case {
    std::string address;
    std::string path;
    std::string wantTarget;
  };
  // The transport joins address and path as text and takes the target from the first slash after
  // the scheme. So "/base" and "/x" give "/base/x", while an empty path has already become "/" in
  // the constructor.
  std::vector<Case> cases = {
      {address, "/x", "/x"},
      {address, "", "/"},
      {"ws://" + address, "/api/v1/rpc/message", "/api/v1/rpc/message"},
      {"ws://" + address + "/base", "/x", "/base/x"},
      {"ws://" + address + "/base", "x", "/basex"},  // appended to the URL text as it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " + " + c.path);
    // The case and host are taken by value, so they live in the coroutine's own frame across its
    // suspensions.
    runTest(io, [](tcp::acceptor& acceptor, Case c, std::string host) -> net::awaitable<void> {
      WSTransport transport(c.path);
      http::request<http::empty_body> seen;
      auto server = [](tcp::acceptor& acceptor, http::request<http::empty_body>& seen) -> net::awaitable<void> {
        auto ws = co_await acceptWs(acceptor, &seen);
        beast::flat_buffer got;
        co_await ws.async_read(got, net::use_awaitable);
        EXPECT_TRUE(ws.got_binary());
        EXPECT_EQ(text(got), "hello");
        ws.text(true);  // the node's text messages count as stream bytes too
        co_await ws.async_write(net::buffer(std::string_view("world")), net::use_awaitable);
      };
      auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
        auto conn = co_await dialOrThrow(transport, address);
        EXPECT_TRUE(co_await conn->write(net::buffer(std::string_view("hello"))));
        std::array<char, 16> buf;
        auto n = co_await conn->readSome(net::buffer(buf));
        CO_ASSERT(n);
        EXPECT_EQ(std::string_view(buf.data(), *n), "world");
      };
      co_await (server(acceptor, seen) && client(transport, c.address));
      // The server half fills seen, so it is read only after && has seen both halves finish.
      EXPECT_EQ(seen.target(), c.wantTarget);
      // The header must be the bare host and port even when the address came with a scheme and a
      // path.
      EXPECT_EQ(seen[http::field::host], host);
      std::set<std::string> names;
      for (const auto& field : seen) names.insert(std::string(field.name_string()));
      // The set is compared whole, so an extra header, say a User-Agent, fails the test just as a
      // missing one does.
      EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                              "Sec-WebSocket-Version"}));
    }(acceptor, c, address), kBodyLimit);
    // An io_context that has stopped or run out of work returns at once from a later run until it
    // is restarted.
    io.restart();
  }
}

// Each message is read whole and handed out across reads; the size limit is 524,288 bytes.
TEST(WSTransport, MessagesSplitAcrossReadsUpToTheLimit) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    WSTransport transport("/");
    // A message that needs two reads, one exactly at the limit, and one a single byte past it.
    std::vector<std::size_t> sizes = {40000, kMaxMessageSize, kMaxMessageSize + 1};
    auto server = [](tcp::acceptor& acceptor, std::vector<std::size_t> sizes) -> net::awaitable<void> {
      auto ws = co_await acceptWs(acceptor);
      ws.binary(true);
      for (auto size : sizes) {
        std::string msg(size, '\0');
        // The pattern repeats every 251 bytes, which does not divide the 32768-byte read size (138
        // are left over), so a lost or repeated full read shows up as a wrong byte.
        for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<char>(i % 251);
        co_await ws.async_write(net::buffer(msg), net::use_awaitable);
      }
      beast::flat_buffer rest;  // the client fails the connection after the oversized message
      // The connection's end is expected here, so it is taken as a value; a throw would cancel the
      // client half before its last checks.
      auto [ec, n] = co_await ws.async_read(rest, noThrow);
      EXPECT_EQ(ec, websocket::error::closed);
      // When the limit is passed, Beast's read sends a close frame with this code before it
      // reports the failure to the client.
      EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
    };
    auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
      auto conn = co_await dialOrThrow(transport, address);
      std::vector<char> buf(32768);
      // Reads until size bytes have come, checks each byte against its offset in the message, and
      // returns the length of each read. Stopping exactly at size works because Session::readSome
      // hands out only what is left of the current message and never joins two.
      auto readMessage = [](Connection& conn, std::vector<char>& buf, std::size_t size) -> net::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> reads;
        for (std::size_t got = 0; got < size;) {
          auto n = co_await conn.readSome(net::buffer(buf));
          if (!n) throw std::runtime_error(n.error().text());
          for (std::size_t i = 0; i < *n; ++i)
            if (buf[i] != static_cast<char>((got + i) % 251)) throw std::runtime_error("corrupt byte");
          reads.push_back(*n);
          got += *n;
        }
        co_return reads;
      };
      auto reads = co_await readMessage(*conn, buf, 40000);
      // 40000 = 32768 + 7232: the second read stops at the end of the message although the buffer
      // has room for more.
      EXPECT_EQ(reads, (std::vector<std::size_t>{32768, 7232}));
      reads = co_await readMessage(*conn, buf, kMaxMessageSize);
      // 524288 / 32768 = 16, so the largest message comes out in full reads with no short one at
      // the end.
      EXPECT_EQ(reads, std::vector<std::size_t>(16, 32768));
      auto tooBig = co_await conn->readSome(net::buffer(buf));
      CO_ASSERT(!tooBig);
      // The oversized message fails as a whole: the reader gets the error and none of its bytes.
      EXPECT_TRUE(tooBig.error().is(websocket::error::message_too_big)) << tooBig.error().text();
    };
    co_await (server(acceptor, sizes) && client(transport, addressOf(acceptor)));
  }(acceptor), kBodyLimit);
}

// Nothing in the connection's own code sends the pong. Beast does it from inside a pending read,
// so the client has to be reading when the ping arrives.
TEST(WSTransport, AnswersPingsWithTheirPayload) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    WSTransport transport("/");
    auto server = [](tcp::acceptor& acceptor) -> net::awaitable<void> {
      auto ws = co_await acceptWs(acceptor);
      std::vector<std::string> pongs;
      ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
      });
      co_await ws.async_ping(websocket::ping_data("abc"), net::use_awaitable);
      // This follows the ping on the wire, so the client's read must deal with the ping before it
      // can return "go".
      co_await ws.async_write(net::buffer(std::string_view("go")), net::use_awaitable);
      beast::flat_buffer got;
      co_await ws.async_read(got, net::use_awaitable);  // the pong comes in ahead of "ack"
      EXPECT_EQ(text(got), "ack");
      // The payload must come back unchanged, and exactly once.
      EXPECT_EQ(pongs, std::vector<std::string>{"abc"});
    };
    auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
      auto conn = co_await dialOrThrow(transport, address);
      std::array<char, 16> buf;
      auto n = co_await conn->readSome(net::buffer(buf));
      CO_ASSERT(n);
      EXPECT_EQ(std::string_view(buf.data(), *n), "go");
      EXPECT_TRUE(co_await conn->write(net::buffer(std::string_view("ack"))));
    };
    co_await (server(acceptor) && client(transport, addressOf(acceptor)));
  }(acceptor), kBodyLimit);
}

// Intervals shortened: a ping every 20 ms, 300 ms of read deadline per pong. A read that waits
// through many pongs lives on; once the node stops answering, the read fails.
TEST(WSTransport, HeartbeatPongsExtendTheReadDeadline) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    WSTransport transport("/", Options{.heartbeatInterval = 20ms, .pingWriteTimeout = 5s, .pongReadTimeout = 300ms});
    // A timer that never expires serves as a signal: cancel() wakes whoever waits, and noThrow
    // makes the cancelled wait an ordinary return. A cancel with nobody waiting is lost, so the
    // waiter has to be there first. Here the client cancels only after its read deadline has run
    // out, long after the server had "stop" to read.
    net::steady_timer clientDone(acceptor.get_executor(), Clock::time_point::max());
    auto server = [](tcp::acceptor& acceptor, net::steady_timer& clientDone) -> net::awaitable<void> {
      auto ws = co_await acceptWs(acceptor);
      constexpr int kPings = 25;  // about 500 ms: well past one read deadline
      int pings = 0;
      // The same kind of signal, from the ping callback to the coroutine that writes.
      net::steady_timer enoughPings(acceptor.get_executor(), Clock::time_point::max());
      ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::ping) return;
        EXPECT_TRUE(payload.empty());
        // Equality makes the signal fire once, though more pings may arrive before "stop" does.
        if (++pings == kPings) enoughPings.cancel();
      });
      auto readUntilStop = [](ServerWs& ws) -> net::awaitable<void> {
        beast::flat_buffer got;
        co_await ws.async_read(got, net::use_awaitable);  // answers pings while it waits
        EXPECT_EQ(text(got), "stop");
      };
      auto sayAlive = [](ServerWs& ws, net::steady_timer& enoughPings) -> net::awaitable<void> {
        co_await enoughPings.async_wait(noThrow);
        co_await ws.async_write(net::buffer(std::string_view("alive")), net::use_awaitable);
      };
      // The write has to wait beside a running read, not before it: without a read no pings are
      // answered, no pongs go back, and the first pong's deadline would never be moved. Beast
      // allows one read and one write at the same time.
      co_await (readUntilStop(ws) && sayAlive(ws, enoughPings));
      EXPECT_GE(pings, kPings);
      co_await clientDone.async_wait(noThrow);  // no more reads: pings go unanswered
    };
    auto client = [](WSTransport& transport, std::string address, net::steady_timer& clientDone) -> net::awaitable<void> {
      auto conn = co_await dialOrThrow(transport, address);
      std::array<char, 16> buf;
      // This single read spans about 25 pings, roughly 500 ms, while one pong allows only 300 ms.
      // It succeeds only if pongs that arrive during the read push the deadline on.
      auto n = co_await conn->readSome(net::buffer(buf));
      EXPECT_TRUE(n) << n.error().text();
      if (n) {
        EXPECT_EQ(std::string_view(buf.data(), *n), "alive");
      }
      // Ends the server's read, and with it the pongs.
      EXPECT_TRUE(co_await conn->write(net::buffer(std::string_view("stop"))));
      auto start = Clock::now();
      n = co_await conn->readSome(net::buffer(buf));
      // The last pong left a deadline 300 ms ahead. With no other to move it, watchReadDeadline
      // finishes before readMessage and readSome reports timed_out.
      EXPECT_TRUE(!n && n.error().is(net::error::timed_out));
      // A loose bound for slow machines; it only rules out a read that ends much later than its
      // deadline.
      EXPECT_LT(Clock::now() - start, 10s);
      // Releases the server, which holds its socket open until now so that the client meets
      // silence and not a closed connection.
      clientDone.cancel();
    };
    co_await (server(acceptor, clientDone) && client(transport, addressOf(acceptor), clientDone));
  }(acceptor), kBodyLimit);
}

// Heartbeat pings go out while data messages are being written; the node gets every message whole.
TEST(WSTransport, PingsInterleaveWithDataWrites) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    // A ping is due 1 ms after the one before it was sent, so some fall due while a message is
    // still being written.
    WSTransport transport("/", Options{.heartbeatInterval = 1ms, .pingWriteTimeout = 5s, .pongReadTimeout = 5s});
    constexpr int kMessages = 40;
    // Twice the transport's 64 KiB write buffer, so a message goes out in more than one frame and
    // leaves a gap where a ping can slip in.
    constexpr std::size_t kSize = 128 * 1024;
    auto server = [](tcp::acceptor& acceptor) -> net::awaitable<void> {
      auto ws = co_await acceptWs(acceptor);
      int pings = 0;
      ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
      });
      for (int i = 0; i < kMessages; ++i) {
        beast::flat_buffer got;
        co_await ws.async_read(got, net::use_awaitable);
        // Messages cycle through the alphabet, so number 27 is all "b". Neighbours differ, which
        // shows up a lost, swapped or mixed message.
        EXPECT_EQ(text(got), std::string(kSize, static_cast<char>('a' + i % 26))) << "message " << i;
      }
      // How many pings get in depends on timing, so only their presence is checked.
      EXPECT_GT(pings, 0);
      co_await ws.async_write(net::buffer(std::string_view("done")), net::use_awaitable);
    };
    auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
      auto conn = co_await dialOrThrow(transport, address);
      for (int i = 0; i < kMessages; ++i) {
        std::string msg(kSize, static_cast<char>('a' + i % 26));
        auto w = co_await conn->write(net::buffer(msg));
        CO_ASSERT(w);
        if (i % 8 == 0) co_await sleepFor(2ms);  // let the heartbeat's timer come round
      }
      // Waiting for the reply keeps the connection open until the server has read the last
      // message; leaving the coroutine earlier would destroy conn and close its socket.
      std::array<char, 16> buf;
      auto n = co_await conn->readSome(net::buffer(buf));
      CO_ASSERT(n);
      EXPECT_EQ(std::string_view(buf.data(), *n), "done");
    };
    co_await (server(acceptor) && client(transport, addressOf(acceptor)));
  }(acceptor), kBodyLimit);
}

// A new session's pong deadline is the largest time point there is, and only a pong brings it
// closer. A node that never answers pings therefore does not lose its connection to this timeout.
TEST(WSTransport, NoReadDeadlineBeforeTheFirstPong) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    // No heartbeat during the test, so no pong ever arrives to start a deadline.
    WSTransport transport("/", Options{.heartbeatInterval = 1h, .pingWriteTimeout = 5s, .pongReadTimeout = 10ms});
    auto server = [](tcp::acceptor& acceptor) -> net::awaitable<void> {
      auto ws = co_await acceptWs(acceptor);
      // Twenty times the 10 ms pongReadTimeout: a deadline counted from the dial, or from the
      // start of the read, would have failed the client long before.
      co_await sleepFor(200ms);
      co_await ws.async_write(net::buffer(std::string_view("late")), net::use_awaitable);
    };
    auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
      auto conn = co_await dialOrThrow(transport, address);
      std::array<char, 16> buf;
      auto n = co_await conn->readSome(net::buffer(buf));
      EXPECT_TRUE(n) << n.error().text();
    };
    co_await (server(acceptor) && client(transport, addressOf(acceptor)));
  }(acceptor), kBodyLimit);
}

// How the node's end of the connection comes back from a read.
TEST(WSTransport, NodeClosesAsEndOfStreamOrReadFailure) {
  // One way for the node to end the connection. With wantText empty, only the kind of error is
  // checked and not its wording.
  struct Case {
    std::string name;
    std::optional<websocket::close_reason> close;  // none: the TCP connection just drops (1006)
    bool wantEof;
    std::string wantText;
  };
  // Only code 1001, going away, is turned into eof, the same error a dropped TCP connection gives.
  // The other codes, even the normal 1000, stay failures with the read prefix, and a reason is
  // added after the code when the node gave one, as with "boom".
  std::vector<Case> cases = {
      {"going away", websocket::close_reason(websocket::close_code::going_away), true, "websocket: close 1001"},
      {"dropped", std::nullopt, true, ""},
      {"normal", websocket::close_reason(websocket::close_code::normal), false,
       "WebSocket读取异常: websocket: close 1000"},
      {"internal error", websocket::close_reason(websocket::close_code::internal_error, "boom"), false,
       "WebSocket读取异常: websocket: close 1011: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto acceptor = listenLocal(io);
    runTest(io, [](tcp::acceptor& acceptor, Case c) -> net::awaitable<void> {
      WSTransport transport("/");
      auto server = [](tcp::acceptor& acceptor, std::optional<websocket::close_reason> close) -> net::awaitable<void> {
        auto ws = co_await acceptWs(acceptor);
        // async_close also waits for the client's close frame in answer, which Beast sends from
        // inside the client's pending read. In the other branch the socket is closed beneath the
        // WebSocket, so no close frame is sent.
        if (close)
          co_await ws.async_close(*close, net::use_awaitable);
        else
          ws.next_layer().close();
      };
      auto client = [](WSTransport& transport, std::string address, Case c) -> net::awaitable<void> {
        auto conn = co_await dialOrThrow(transport, address);
        std::array<char, 16> buf;
        auto n = co_await conn->readSome(net::buffer(buf));
        CO_ASSERT(!n);
        EXPECT_EQ(n.error().is(net::error::eof), c.wantEof) << n.error().text();
        if (!c.wantText.empty()) {
          EXPECT_EQ(n.error().text(), c.wantText);
        }
      };
      co_await (server(acceptor, c.close) && client(transport, addressOf(acceptor), c));
    }(acceptor, c), kBodyLimit);
  }
}

// The relay closes a connection from its other direction: the pending read ends at once.
TEST(WSTransport, CloseEndsPendingReadAndLaterWritesFail) {
  net::io_context io;
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    WSTransport transport("/");
    auto accept = [](tcp::acceptor& acceptor) -> net::awaitable<std::optional<ServerWs>> {
      co_return co_await acceptWs(acceptor);
    };
    // Dialling and accepting have to run together, since the dial returns only once the server has
    // answered its handshake.
    auto [conn, ws] = co_await (transport.dial(addressOf(acceptor), Clock::now() + 5s) && accept(acceptor));
    CO_ASSERT(conn && ws);
    auto reader = [](Connection& conn) -> net::awaitable<void> {
      std::array<char, 16> buf;
      auto n = co_await conn.readSome(net::buffer(buf));
      CO_ASSERT(!n);
      // No close frame came in, so Beast reports the aborted socket operation and not a WebSocket
      // close, and readMessage passes that code on.
      EXPECT_TRUE(n.error().is(net::error::operation_aborted)) << n.error().text();
    };
    auto closer = [](Connection& conn) -> net::awaitable<void> {
      // Gives the reader time to be suspended inside its read, so that the close meets a pending
      // operation.
      co_await sleepFor(50ms);
      conn.close();
      // A second close must be harmless: the session's flag is already set and the socket's error
      // is ignored.
      conn.close();
    };
    co_await (reader(**conn) && closer(**conn));
    auto w = co_await (*conn)->write(net::buffer(std::string_view("late")));
    CO_ASSERT(!w);
    // The prefix is the transport's own, added in writeMessage; the text after it is the
    // library's, so it is not compared.
    EXPECT_TRUE(w.error().text().starts_with("WebSocket写入失败: ")) << w.error().text();
    beast::flat_buffer got;  // the node sees the TCP connection end, without a close frame
    auto [ec, n] = co_await ws->async_read(got, noThrow);
    // Either result will do, as both mean the TCP connection ended first. A close frame would have
    // given websocket::error::closed.
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  }(acceptor), kBodyLimit);
}

// Plays an ordinary web server: it takes the upgrade request and declines it. prepare_payload
// states the empty body's length, so the client can tell where the response ends.
net::awaitable<void> answerNotFound(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(net::use_awaitable);
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  co_await http::async_read(socket, buf, req, net::use_awaitable);
  http::response<http::string_body> res(http::status::not_found, 11);
  res.prepare_payload();
  co_await http::async_write(socket, res, net::use_awaitable);
}

// Accepts and says nothing; reports whether the client then closed its socket.
net::awaitable<void> stayMute(tcp::acceptor& acceptor, bool& clientClosed) {
  // Whatever the client sends, a TLS hello or an upgrade request, is read and dropped, so the loop
  // ends only when the connection does. clientClosed becomes true for an orderly end and not for a
  // reset.
  auto socket = co_await acceptor.async_accept(net::use_awaitable);
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), noThrow);
    if (ec) {
      clientClosed = ec == net::error::eof;
      co_return;
    }
  }
}

TEST(WSTransport, DialFailuresLeaveNoSocketOpen) {
  net::io_context io;
  std::string refused;
  {
    // The acceptor is gone at the end of this block, which leaves an address where nothing listens
    // and a connection is refused.
    auto gone = listenLocal(io);
    refused = addressOf(gone);
  }
  runTest(io, [](std::string refused) -> net::awaitable<void> {
    WSTransport transport("/");
    auto conn = co_await transport.dial(refused, Clock::now() + 5s);
    CO_ASSERT(!conn);
    // The prefixes run from the outside in: the transport's own, then the dialler's with the
    // address it tried. The system's wording comes last and is left out of the check.
    EXPECT_TRUE(conn.error().text().starts_with(fmt::format("WebSocket连接失败: dial tcp {}: ", refused)))
        << conn.error().text();
    // Nothing stands between the scheme and the next slash, so parseUrl finds an empty authority
    // and fails before any socket is opened.
    conn = co_await transport.dial("ws:///x", Clock::now() + 5s);
    CO_ASSERT(!conn);
    EXPECT_TRUE(conn.error().text().starts_with("WebSocket连接失败: ")) << conn.error().text();
    // A path without its "/" runs on into the port: nothing is dialled.
    WSTransport bare("x");
    conn = co_await bare.dial(refused, Clock::now() + 5s);
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().text(), fmt::format("WebSocket连接失败: parse \"ws://{}x\": invalid port \":{}x\" after host",
                                               refused, refused.substr(refused.rfind(':') + 1)));
  }(refused), kBodyLimit);

  io.restart();
  // One listener serves the declined upgrade and the silent nodes below, each taking one
  // connection from it.
  auto acceptor = listenLocal(io);
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    WSTransport transport("/");
    auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
      auto conn = co_await transport.dial(address, Clock::now() + 5s);
      CO_ASSERT(!conn);
      // Beast's code can still be asked for under the two prefixes wrapped around it, so callers
      // need not match the text.
      EXPECT_TRUE(conn.error().is(websocket::error::upgrade_declined)) << conn.error().text();
      EXPECT_TRUE(conn.error().text().starts_with("WebSocket连接失败: handshake: ")) << conn.error().text();
    };
    co_await (answerNotFound(acceptor) && client(transport, addressOf(acceptor)));
  }(acceptor), kBodyLimit);

  // A node that never answers the TLS or WebSocket handshake: the dial's deadline ends it.
  for (std::string scheme : {"", "ws://", "wss://"}) {
    SCOPED_TRACE(scheme);
    io.restart();
    runTest(io, [](tcp::acceptor& acceptor, std::string scheme) -> net::awaitable<void> {
      WSTransport transport("/");
      bool clientClosed = false;
      auto client = [](WSTransport& transport, std::string address) -> net::awaitable<void> {
        // The dial takes the sooner of the caller's deadline and its own 30 s, so here it ends
        // after 200 ms. The TCP connect succeeds, which leaves the time to run out in the
        // handshake.
        auto conn = co_await transport.dial(address, Clock::now() + 200ms);
        CO_ASSERT(!conn);
        EXPECT_TRUE(conn.error().is(net::error::timed_out)) << conn.error().text();
        EXPECT_TRUE(conn.error().text().starts_with("WebSocket连接失败: ")) << conn.error().text();
      };
      // stayMute returns only when its socket ends, so && completes only if the failed dial really
      // closed the client's side. A leaked socket would hold the test until its time limit.
      co_await (stayMute(acceptor, clientClosed) && client(transport, scheme + addressOf(acceptor)));
      EXPECT_TRUE(clientClosed);
    }(acceptor, scheme), kBodyLimit);
  }
}

// A self-signed certificate made for the test, for the subject alternative names given.
struct TestCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

  explicit TestCert(const char* altNames) {
    // Certificates made here share one name, so the serial number and the key are what tell them
    // apart.
    static long serial = 1;
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509* c = cert.get();
    // X.509 versions count from 0: the value 2 means v3, the version that may carry extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Valid from a minute ago, so a small clock difference cannot make it not yet valid, until an
    // hour from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tovan test"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames);
    // The certificate gets a copy of the extension, so the one made above still has to be freed
    // here.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the fields set above; a later change would
    // break it.
    X509_sign(c, key.get(), EVP_sha256());
  }

  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so the text is copied out before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(len));
  }
};

using TlsServerWs = websocket::stream<net::ssl::stream<tcp::socket>>;

// The node behind TLS: echoes one message; a client that refuses the certificate ends it early.
net::awaitable<void> tlsEchoServer(tcp::acceptor& acceptor, net::ssl::context& ctx, std::string& target) {
  auto [aec, socket] = co_await acceptor.async_accept(noThrow);
  CO_ASSERT(!aec);
  net::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::server, noThrow);
  // Expected when the client rejects the certificate. Returning normally lets && go on waiting for
  // the client, where a throw would cancel its checks.
  if (hec) co_return;
  TlsServerWs ws(std::move(tls));
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  // The WebSocket stream already owns the TLS stream, so the request is read through next_layer(),
  // decrypted, before the upgrade is accepted.
  co_await http::async_read(ws.next_layer(), buf, req, net::use_awaitable);
  co_await ws.async_accept(req, net::use_awaitable);
  // Handed back by reference, so the test can check the path after both halves are done.
  target = std::string(req.target());
  beast::flat_buffer got;
  co_await ws.async_read(got, net::use_awaitable);
  co_await ws.async_write(got.data(), net::use_awaitable);
}

// The system's roots come from OpenSSL's default paths, which SSL_CERT_FILE points at here.
TEST(WSTransport, SecureUrlsAreDialledOverVerifiedTls) {
  TestCert trusted("IP:127.0.0.1");
  // Names the same address as the first certificate but stays out of the roots file, so only the
  // missing trust can make it fail.
  TestCert stranger("IP:127.0.0.1");
  // The process id keeps test processes running side by side from sharing the file.
  auto roots = std::filesystem::temp_directory_path() / fmt::format("ws_transport_test_roots_{}.pem", ::getpid());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // OpenSSL reads it.
  std::ofstream(roots) << trusted.pem();
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);

  struct Case {
    std::string name;
    // Points at one of the two certificates above, which outlive the cases.
    const TestCert* serverCert;
    std::string host;
    std::string wantFailure;  // empty: the dial succeeds
  };
  std::vector<Case> cases = {
      {"trusted", &trusted, "127.0.0.1", ""},
      {"unknown issuer", &stranger, "127.0.0.1", "WebSocket连接失败: tls handshake: certificate verify failed"},
      {"other name", &trusted, "localhost", "WebSocket连接失败: tls handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto acceptor = listenLocal(io);
    net::ssl::context serverCtx(net::ssl::context::tls_server);
    // OpenSSL takes its own references to the certificate and key, so the TestCert still owns and
    // frees its pair.
    SSL_CTX_use_certificate(serverCtx.native_handle(), c.serverCert->cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.native_handle(), c.serverCert->key.get());
    std::string target;
    runTest(io, [](tcp::acceptor& acceptor, net::ssl::context& serverCtx, std::string& target, Case c) -> net::awaitable<void> {
      // The constructor loads the roots, so SSL_CERT_FILE has to be set before a transport is
      // made.
      WSTransport transport("/tunnel");
      auto client = [](WSTransport& transport, std::string address, Case c) -> net::awaitable<void> {
        auto conn = co_await transport.dial(address, Clock::now() + 5s);
        if (!c.wantFailure.empty()) {
          CO_ASSERT(!conn);
          // Only the beginning is compared, since the library may add details of its own after it.
          EXPECT_TRUE(conn.error().text().starts_with(c.wantFailure)) << conn.error().text();
          co_return;
        }
        CO_ASSERT(conn);
        EXPECT_TRUE(co_await (*conn)->write(net::buffer(std::string_view("over tls"))));
        std::array<char, 16> buf;
        auto n = co_await (*conn)->readSome(net::buffer(buf));
        CO_ASSERT(n);
        EXPECT_EQ(std::string_view(buf.data(), *n), "over tls");
      };
      auto address = fmt::format("wss://{}:{}", c.host, acceptor.local_endpoint().port());
      co_await (tlsEchoServer(acceptor, serverCtx, target) && client(transport, address, c));
    }(acceptor, serverCtx, target, c), kBodyLimit);
    if (c.wantFailure.empty()) {
      // Checked only for the dial that succeeds; in the others the server returns before it has
      // read a request, and target stays empty.
      EXPECT_EQ(target, "/tunnel");
    }
  }
  std::filesystem::remove(roots);
}

}  // namespace
}  // namespace tovan::transport::ws
