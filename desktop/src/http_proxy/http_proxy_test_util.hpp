#pragma once
// Test helpers for the converter.
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "test_util.hpp"

namespace tirnel::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

// An HTTP/1.1 origin that keeps every connection open until its client ends it, answers each
// request with its own name and the request's target, and records every request byte for byte.
class Origin {
 public:
  enum class Mode {
    kAnswer,                // a response per request, after its body
    kAnswerEarlyThenHalfClose,  // the response as soon as the head is in, then its end; reads on
  };
  struct Seen {
    int connection = 0;
    std::string method, target, host, raw, body;
  };

  explicit Origin(std::string name, Mode mode = Mode::kAnswer, std::size_t body_bytes = 0)
      : name_(std::move(name)), mode_(mode), body_bytes_(body_bytes) {
    net::co_spawn(io_, accept(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port()); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The body of the answer to `target`.
  std::string answer(std::string_view target) const {
    std::string body = fmt::format("{} {}", name_, target);
    if (body_bytes_ > body.size()) body += pseudoRandom(body_bytes_ - body.size(), 5);
    return body;
  }

 private:
  static constexpr auto noThrow = net::as_tuple(net::use_awaitable);
  net::awaitable<void> accept() {
    for (int n = 0;; ++n) {
      auto [ec, sock] = co_await acceptor_.async_accept(noThrow);
      if (ec) co_return;
      net::co_spawn(io_, serve(std::move(sock), n), net::detached);
    }
  }
  net::awaitable<void> respond(tcp::socket& sock, const http::request_parser<http::string_body>& p) {
    std::string target(p.get().target());
    std::string body = answer(target);
    std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size());
    if (p.get().method() != http::verb::head) reply += body;
    co_await net::async_write(sock, net::buffer(reply), noThrow);
  }
  net::awaitable<void> serve(tcp::socket sock, int connection) {
    std::string pending;
    std::array<char, 16384> buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.header_limit(1 << 20);
      p.body_limit(boost::none);
      p.eager(true);
      Seen seen{connection};
      bool answered = false;
      for (;;) {
        beast::error_code ec;
        std::size_t used = pending.empty() ? 0 : p.put(net::buffer(pending), ec);
        seen.raw.append(pending, 0, used);
        pending.erase(0, used);
        if (p.is_header_done() && !answered && mode_ == Mode::kAnswerEarlyThenHalfClose) {
          answered = true;
          co_await respond(sock, p);
          boost::system::error_code ignored;
          sock.shutdown(tcp::socket::shutdown_send, ignored);
        }
        if (p.is_done()) break;
        if (ec && ec != http::error::need_more) co_return;
        if (used > 0 && !pending.empty()) continue;
        auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
        if (rec) {
          if (!seen.raw.empty()) record(std::move(seen), p);
          co_return;
        }
        pending.append(buf.data(), n);
      }
      record(std::move(seen), p);
      if (!answered) co_await respond(sock, p);
    }
  }
  void record(Seen seen, const http::request_parser<http::string_body>& p) {
    if (p.is_header_done()) {
      seen.method = std::string(p.get().method_string());
      seen.target = std::string(p.get().target());
      seen.host = std::string(p.get()[http::field::host]);
      seen.body = p.get().body();
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  std::string name_;
  Mode mode_;
  std::size_t body_bytes_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace tirnel::testing
