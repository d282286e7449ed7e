/*
 * The constructor binds and listens before it starts the thread, so port() is valid and clients
 * can connect as soon as it returns. On that thread accept() spawns one serve() coroutine per
 * connection, which shakes hands, stores the request, dials the target and then runs pipe() once
 * in each direction. The test reads results through requests() and connections(), which copy under
 * the mutex that the coroutines also take.
 */
#pragma once
// A SOCKS5 server for tests (no authentication, CONNECT only) on its own thread. It records each
// request and connects every one to a loopback port of the test's choosing, so that names such as
// example.com reach a local server; with port 0 it connects to 127.0.0.1 at the requested port.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tirnel::testing {

class Socks5TestServer {
 public:
  struct Request {
    std::uint8_t address_type = 0;
    std::string address;  // the name's bytes, or the raw 4 or 16 address bytes
    std::uint16_t port = 0;
  };

  // A nonzero `reply` is sent as the reply code without dialling any target; the request is still
  // recorded.
  explicit Socks5TestServer(std::uint16_t redirect_port = 0, std::uint8_t reply = 0)
      : redirect_port_(redirect_port), reply_(reply) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Socks5TestServer() {
    // Makes run() return even with connections open; the join then ensures no coroutine is running
    // while the members are destroyed.
    io_.stop();
    thread_.join();
  }
  Socks5TestServer(const Socks5TestServer&) = delete;
  Socks5TestServer& operator=(const Socks5TestServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(noThrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        // Counted before the handshake, so this can exceed requests().size() when a client leaves
        // early.
        ++connections_;
      }
      boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(boost::asio::buffer(buf), noThrow);
      // The end of one direction is passed on as a half-close, so a client that has finished
      // sending can still receive the rest of the answer.
      if (ec) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [wec, w] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n), noThrow);
      if (wec) co_return;
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket client) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Reused from offset 0 by each read; the longest is a 255-byte name plus 2 port bytes, 257 in
    // all.
    std::array<std::uint8_t, 262> buf{};
    boost::system::error_code ec;
    std::size_t n;
    std::tie(ec, n) = co_await boost::asio::async_read(client, boost::asio::buffer(buf.data(), 2), noThrow);
    if (ec) co_return;
    std::tie(ec, n) = co_await boost::asio::async_read(client, boost::asio::buffer(buf.data(), buf[1]), noThrow);
    if (ec) co_return;
    std::array<std::uint8_t, 2> method{0x05, 0x00};
    std::tie(ec, n) = co_await boost::asio::async_write(client, boost::asio::buffer(method), noThrow);
    std::tie(ec, n) = co_await boost::asio::async_read(client, boost::asio::buffer(buf.data(), 4), noThrow);
    if (ec) co_return;
    Request req;
    req.address_type = buf[3];
    std::size_t len = buf[3] == 0x01 ? 4 : buf[3] == 0x04 ? 16 : 0;
    if (buf[3] == 0x03) {
      std::tie(ec, n) = co_await boost::asio::async_read(client, boost::asio::buffer(buf.data(), 1), noThrow);
      if (ec) co_return;
      len = buf[0];
    }
    std::tie(ec, n) = co_await boost::asio::async_read(client, boost::asio::buffer(buf.data(), len + 2), noThrow);
    if (ec) co_return;
    req.address.assign(reinterpret_cast<const char*>(buf.data()), len);
    // High byte first: after a 4-byte address, buf[4] = 0x01 and buf[5] = 0xBB give port 443.
    req.port = static_cast<std::uint16_t>(buf[len] << 8 | buf[len + 1]);
    {
      std::lock_guard lock(mutex_);
      // Stored before the reply goes out, so a client that has its reply will find its request in
      // requests().
      requests_.push_back(req);
    }
    std::array<std::uint8_t, 10> reply{0x05, reply_, 0x00, 0x01, 127, 0, 0, 1, 0, 0};
    tcp::socket target(client.get_executor());
    if (reply_ == 0) {
      std::uint16_t to = redirect_port_ ? redirect_port_ : req.port;
      std::tie(ec) = co_await target.async_connect({boost::asio::ip::make_address("127.0.0.1"), to}, noThrow);
      // Every connect failure is reported as 0x05, whatever its cause.
      if (ec) reply[1] = 0x05;
    }
    std::tie(ec, n) = co_await boost::asio::async_write(client, boost::asio::buffer(reply), noThrow);
    if (ec || reply[1] != 0) co_return;
    // pipe() returns on errors instead of throwing, so one direction ending does not cancel the
    // other; both sockets stay alive in this frame until the two are done.
    co_await (pipe(client, target) && pipe(target, client));
  }

  std::uint16_t redirect_port_;
  std::uint8_t reply_;
  // Declared before acceptor_ so that it is destroyed after it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::size_t connections_ = 0;
};

}  // namespace tirnel::testing
