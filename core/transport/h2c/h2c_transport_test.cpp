/*
 * Dials small servers on loopback and checks the bytes of the upgrade request, the order of the
 * first reads after the switch, and the error text and cause when the upgrade fails. Client and
 * server are coroutines on one io_context, joined with &&, so a test goes on once both have
 * finished. Where the server reads on to see how the client's side ends, that join also requires
 * the client to close its socket after a failed dial.
 */
#include "transport/h2c/h2c_transport.hpp"

#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"

namespace tovan::transport::h2c {
namespace {

using tcp = net::ip::tcp;

constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

std::string request(std::string_view path, std::string_view host) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: \r\n\r\n",
      path, host);
}

// The node's side: takes the request head, answers with `response`, then reports how the
// client's side ended (eof: it closed its socket).
net::awaitable<void> upgradeServer(tcp::acceptor& acceptor, std::string* requestSeen, std::string response,
                                   boost::system::error_code* endSeen) {
  auto [aec, socket] = co_await acceptor.async_accept(noThrow);
  CO_ASSERT(!aec);
  std::string in;
  // The read may take in more than the head, and the excess stays in the string. requestSeen gets
  // the lot, so stray bytes behind the request would fail the comparison.
  auto [rec, n] = co_await net::async_read_until(socket, net::dynamic_buffer(in), "\r\n\r\n", noThrow);
  CO_ASSERT(!rec);
  if (requestSeen) *requestSeen = in;
  // An empty response means silence with the socket left open, which is how the deadline test gets
  // a node that does not answer.
  if (!response.empty()) co_await net::async_write(socket, net::buffer(response), noThrow);
  if (!endSeen) co_return;
  std::array<char, 4096> buf;
  for (;;) {
    // Input is thrown away until an error ends the loop. If the client kept its socket open after
    // a failed dial, this coroutine would not finish by itself.
    auto [ec, got] = co_await socket.async_read_some(net::buffer(buf), noThrow);
    if (ec) {
      *endSeen = ec;
      co_return;
    }
  }
}

TEST(H2CTransport, SendsTheExactUpgradeRequest) {
  struct Case {
    std::string listenOn;
    std::string dialHost;  // as in the address given to dial
    std::string path;
    std::string wantPath;
    std::string wantHost;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "/x", "/x", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "", "/api/v1/rpc/message", "127.0.0.1"},
      {"127.0.0.1", "localhost", "/api/v1/rpc/message", "/api/v1/rpc/message", "localhost"},
      {"::1", "[::1]", "/x", "/x", "::1"},  // the Host header carries no brackets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialHost + " " + c.path);
    net::io_context io;
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(net::ip::make_address(c.listenOn), 0);
    if (acceptor.open(ep.protocol(), ec), acceptor.bind(ep, ec), acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
      std::printf("skipping %s: cannot listen on %s\n", c.dialHost.c_str(), c.listenOn.c_str());
      continue;
    }
    std::string seen;
    // The state comes in as parameters, not captures: captures live in the lambda object, which a
    // coroutine does not keep alive, while parameters are held in its own frame.
    runTest(io, [](tcp::acceptor& acceptor, Case c, std::string& seen) -> net::awaitable<void> {
      H2CTransport transport(c.path);
      auto client = [](H2CTransport& transport, std::string address) -> net::awaitable<void> {
        auto conn = co_await transport.dial(address, Clock::now() + 5s);
        EXPECT_TRUE(conn) << conn.error().text();
      };
      auto address = fmt::format("{}:{}", c.dialHost, acceptor.local_endpoint().port());
      co_await (upgradeServer(acceptor, &seen, std::string(kSwitching), nullptr) && client(transport, address));
    }(acceptor, c, seen));
    EXPECT_EQ(seen, request(c.wantPath, c.wantHost));
  }
}

// Bytes that come in the same segment as the 101 are the stream's first bytes.
TEST(H2CTransport, BytesBehindTheSwitchComeFirst) {
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  runTest(io, [](tcp::acceptor& acceptor) -> net::awaitable<void> {
    H2CTransport transport("/");
    auto server = [](tcp::acceptor& acceptor) -> net::awaitable<void> {
      auto socket = co_await acceptor.async_accept(net::use_awaitable);
      std::string in;
      co_await net::async_read_until(socket, net::dynamic_buffer(in), "\r\n\r\n", net::use_awaitable);
      in.clear();
      // Head and payload go out in one write so that they can arrive together. dial may then read
      // past the head, and H2CConnection has to hand out the surplus before it turns to the
      // socket.
      co_await net::async_write(socket, net::buffer(std::string(kSwitching) + "EARLYDATA"), net::use_awaitable);
      co_await net::async_read_until(socket, net::dynamic_buffer(in), "next", net::use_awaitable);
      co_await net::async_write(socket, net::buffer(std::string_view("MORE")), net::use_awaitable);
      socket.shutdown(tcp::socket::shutdown_send);
    };
    auto client = [](H2CTransport& transport, std::string address) -> net::awaitable<void> {
      auto conn = co_await transport.dial(address, Clock::now() + 5s);
      CO_ASSERT(conn);
      std::vector<std::string> reads;
      // Nine bytes through a four-byte buffer come as 4, 4 and 1. The third read must return the
      // lone "A": going on to the socket would wait for a server that is itself waiting for
      // "next".
      std::array<char, 4> buf;
      for (int i = 0; i < 3; ++i) {  // the server sends nothing more until it hears "next"
        auto n = co_await (*conn)->readSome(net::buffer(buf));
        CO_ASSERT(n);
        reads.emplace_back(buf.data(), *n);
      }
      EXPECT_EQ(reads, (std::vector<std::string>{"EARL", "YDAT", "A"}));
      EXPECT_TRUE(co_await (*conn)->write(net::buffer(std::string_view("next"))));
      auto n = co_await (*conn)->readSome(net::buffer(buf));
      CO_ASSERT(n);
      EXPECT_EQ(std::string_view(buf.data(), *n), "MORE");
      // "MORE" filled the buffer exactly, so the end of the stream is left for this read, which
      // reports it as the error eof and not as zero bytes.
      n = co_await (*conn)->readSome(net::buffer(buf));
      EXPECT_TRUE(!n && n.error().is(net::error::eof));
    };
    co_await (server(acceptor) && client(transport, fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port())));
  }(acceptor));
}

TEST(H2CTransport, FailedUpgradeClosesTheSocket) {
  struct Case {
    std::string name;
    std::string response;  // empty: the server hangs up without a word
    std::string wantText;  // the whole text, or its start when it ends in ": "
    // Set where the underlying code must still be found after dial has wrapped the error in its
    // own words.
    std::optional<boost::system::error_code> wantCause;
  };
  // The code appears twice because dial puts it before a status text that itself starts with it:
  // 404, then "404 Not Found". Without a reason phrase the status text is just "404", giving "404
  // 404" with no trailing space. The 70000 bytes of padding exceed the head limit of 65536.
  std::vector<Case> cases = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", "upgrade failed, status: 404 404 Not Found"},
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "upgrade failed, status: 200 200 OK"},
      {"404 without a reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", "upgrade failed, status: 404 404"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "failed to read upgrade response: "},
      {"hang-up", "", "failed to read upgrade response: ", boost::beast::http::error::end_of_stream},
      {"head over 64 KiB", "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       "failed to read upgrade response: ", boost::beast::http::error::header_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    boost::system::error_code serverSaw;
    runTest(io, [](tcp::acceptor& acceptor, Case c, boost::system::error_code& serverSaw) -> net::awaitable<void> {
      H2CTransport transport("/");
      auto client = [](H2CTransport& transport, std::string address, Case c) -> net::awaitable<void> {
        auto conn = co_await transport.dial(address, Clock::now() + 5s);
        CO_ASSERT(!conn);
        if (c.wantText.ends_with(": ")) {
          EXPECT_TRUE(conn.error().text().starts_with(c.wantText)) << conn.error().text();
        } else {
          EXPECT_EQ(conn.error().text(), c.wantText);
        }
        if (c.wantCause) {
          EXPECT_TRUE(conn.error().is(*c.wantCause)) << conn.error().text();
        }
      };
      auto address = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
      if (c.response.empty()) {
        // Reading the whole request before closing leaves no unread input, which could turn the
        // close into a reset where end_of_stream is expected.
        auto hangUp = [](tcp::acceptor& acceptor) -> net::awaitable<void> {
          auto socket = co_await acceptor.async_accept(net::use_awaitable);
          std::string in;
          co_await net::async_read_until(socket, net::dynamic_buffer(in), "\r\n\r\n", net::use_awaitable);
        };
        co_await (hangUp(acceptor) && client(transport, address, c));
        // hangUp does not watch the client's side, so the value checked below is filled in by
        // hand.
        serverSaw = net::error::eof;
      } else {
        co_await (upgradeServer(acceptor, nullptr, c.response, &serverSaw) && client(transport, address, c));
      }
    }(acceptor, c, serverSaw));
    // With unread bytes left behind, the close may come as a reset instead.
    EXPECT_TRUE(serverSaw == net::error::eof || serverSaw == net::error::connection_reset) << serverSaw.message();
  }
}

TEST(H2CTransport, DialFailuresAndTheDeadline) {
  net::io_context io;
  std::string refused;
  {
    // Listening on a port the system picks, then closing at the end of this block, yields an
    // address where nothing listens.
    tcp::acceptor gone(io, {net::ip::make_address("127.0.0.1"), 0});
    refused = fmt::format("127.0.0.1:{}", gone.local_endpoint().port());
  }
  tcp::acceptor mute(io, {net::ip::make_address("127.0.0.1"), 0});
  boost::system::error_code serverSaw;
  runTest(io, [](std::string refused, tcp::acceptor& mute, boost::system::error_code& serverSaw) -> net::awaitable<void> {
    H2CTransport transport("/");
    auto conn = co_await transport.dial(refused, Clock::now() + 5s);
    CO_ASSERT(!conn);
    EXPECT_TRUE(conn.error().text().starts_with(fmt::format("failed to dial TCP: dial tcp {}: ", refused)))
        << conn.error().text();

    // A node that accepts and never answers: the upgrade exchange counts against the dial's deadline.
    auto client = [](H2CTransport& transport, std::string address) -> net::awaitable<void> {
      // dial takes the sooner of this deadline and its own 30 s, so 200 ms decides. The connect
      // and the request succeed, and the time runs out while waiting for the response.
      auto conn = co_await transport.dial(address, Clock::now() + 200ms);
      CO_ASSERT(!conn);
      EXPECT_TRUE(conn.error().is(net::error::timed_out)) << conn.error().text();
      EXPECT_TRUE(conn.error().text().starts_with("failed to read upgrade response: ")) << conn.error().text();
    };
    auto address = fmt::format("127.0.0.1:{}", mute.local_endpoint().port());
    co_await (upgradeServer(mute, nullptr, "", &serverSaw) && client(transport, address));
  }(refused, mute, serverSaw));
  // A reset is not accepted here, unlike in FailedUpgradeClosesTheSocket: the server sent nothing,
  // so the client closes with no unread input.
  EXPECT_EQ(serverSaw, net::error::eof);
}

}  // namespace
}  // namespace tovan::transport::h2c
