#pragma once
// A loopback UDP relay for tests and benchmarks: forwards datagrams between the first client that
// writes to it and a fixed target, dropping a given share of them in each direction and holding
// back some to deliver after the next one (reordering). Seeded, so a run can be repeated.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async.hpp"

namespace tovan::testsupport {

class LossyUdpRelay : public std::enable_shared_from_this<LossyUdpRelay> {
 public:
  using udp = net::ip::udp;
  struct Options {
    double loss = 0.0;     // share of datagrams dropped, each direction
    double reorder = 0.0;  // share held back until the next datagram of the same direction
    std::uint32_t seed = 1;
  };

  LossyUdpRelay(net::any_io_executor ex, udp::endpoint target, Options options)
      : front_(ex, udp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        back_(ex, udp::endpoint(target.protocol(), 0)),
        target_(target),
        options_(options),
        rng_(options.seed) {
    front_.non_blocking(true);  // a full buffer drops, as a network would; it never stalls the loop
    back_.non_blocking(true);
  }

  void start() {
    net::co_spawn(front_.get_executor(), pump(shared_from_this(), true), net::detached);
    net::co_spawn(front_.get_executor(), pump(shared_from_this(), false), net::detached);
  }
  void stop() {
    boost::system::error_code ec;
    front_.close(ec);
    back_.close(ec);
  }

  udp::endpoint endpoint() const { return front_.local_endpoint(); }
  std::size_t largestDatagram() const { return largest_; }
  std::size_t forwarded() const { return forwarded_; }
  std::size_t dropped() const { return dropped_; }
  std::size_t reordered() const { return reordered_; }

 private:
  static net::awaitable<void> pump(std::shared_ptr<LossyUdpRelay> self, bool up) {
    auto& in = up ? self->front_ : self->back_;
    std::vector<std::uint8_t> buf(65536);
    std::optional<std::vector<std::uint8_t>> held;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await in.async_receive_from(net::buffer(buf), from, noThrow);
      if (ec == net::error::operation_aborted || !in.is_open()) co_return;
      if (ec) continue;  // an ICMP report from an earlier send
      self->largest_ = std::max<std::size_t>(self->largest_, n);
      if (up && !self->client_) self->client_ = from;
      if (up && from != *self->client_) continue;
      if (!up && (from != self->target_ || !self->client_)) continue;
      std::uniform_real_distribution<> coin(0, 1);
      if (coin(self->rng_) < self->options_.loss) {
        ++self->dropped_;
        continue;
      }
      auto& out = up ? self->back_ : self->front_;
      const udp::endpoint to = up ? self->target_ : *self->client_;
      std::vector<std::uint8_t> packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (!held && coin(self->rng_) < self->options_.reorder) {
        held = std::move(packet);
        ++self->reordered_;
        continue;
      }
      boost::system::error_code ignored;
      out.send_to(net::buffer(packet), to, 0, ignored);
      if (held) {
        out.send_to(net::buffer(*held), to, 0, ignored);
        held.reset();
      }
      ++self->forwarded_;
    }
  }

  udp::socket front_;  // the client's side
  udp::socket back_;   // towards the target
  udp::endpoint target_;
  std::optional<udp::endpoint> client_;
  Options options_;
  std::mt19937 rng_;
  std::atomic<std::size_t> largest_{0}, forwarded_{0}, dropped_{0}, reordered_{0};
};

}  // namespace tovan::testsupport
