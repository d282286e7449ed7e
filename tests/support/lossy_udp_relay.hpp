#pragma once
// A loopback UDP relay for tests and benchmarks: forwards datagrams between its clients and a fixed
// target, dropping a given share of them in each direction and holding back some to deliver after
// the next one (reordering). Each client gets a socket of its own towards the target, as a NAT
// would, so the target tells the clients apart by address. Seeded, so a run can be repeated.
// Runs on one thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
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
      : ex_(ex),
        front_(ex, udp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        target_(target),
        options_(options),
        rng_(options.seed) {
    front_.non_blocking(true);  // a full buffer drops, as a network would; it never stalls the loop
    boost::system::error_code ignored;  // room for a window's burst, so drops are the ones we make
    front_.set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);
  }

  void start() { net::co_spawn(ex_, up(shared_from_this()), net::detached); }
  void stop() {
    boost::system::error_code ec;
    front_.close(ec);
    for (auto& [_, f] : flows_) f->back.close(ec);
  }

  udp::endpoint endpoint() const { return front_.local_endpoint(); }
  std::size_t largestDatagram() const { return largest_; }
  std::size_t forwarded() const { return forwarded_; }
  std::size_t dropped() const { return dropped_; }
  std::size_t reordered() const { return reordered_; }
  std::size_t clients() const { return clients_; }

 private:
  struct Flow {
    Flow(net::any_io_executor ex, udp::endpoint client, const udp::endpoint& target)
        : client(client), back(ex, udp::endpoint(target.protocol(), 0)) {
      back.non_blocking(true);
      boost::system::error_code ignored;
      back.set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);
    }
    udp::endpoint client;
    udp::socket back;
    std::optional<std::vector<std::uint8_t>> heldUp, heldDown;
  };

  // Drop, hold or send one datagram, then whatever was held.
  void pass(udp::socket& out, const udp::endpoint& to, std::optional<std::vector<std::uint8_t>>& held,
            const std::uint8_t* data, std::size_t n) {
    largest_ = std::max(largest_.load(), n);
    std::uniform_real_distribution<> coin(0, 1);
    if (coin(rng_) < options_.loss) {
      ++dropped_;
      return;
    }
    if (!held && coin(rng_) < options_.reorder) {
      held.emplace(data, data + n);
      ++reordered_;
      return;
    }
    boost::system::error_code ignored;
    out.send_to(net::buffer(data, n), to, 0, ignored);
    if (held) {
      out.send_to(net::buffer(*held), to, 0, ignored);
      held.reset();
    }
    ++forwarded_;
  }

  static net::awaitable<void> up(std::shared_ptr<LossyUdpRelay> self) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await self->front_.async_receive_from(net::buffer(buf), from, noThrow);
      if (ec == net::error::operation_aborted || !self->front_.is_open()) co_return;
      if (ec) continue;  // an ICMP report from an earlier send
      auto& flow = self->flows_[from];
      if (!flow) {
        flow = std::make_shared<Flow>(self->ex_, from, self->target_);
        ++self->clients_;
        net::co_spawn(self->ex_, down(self, flow), net::detached);
      }
      self->pass(flow->back, self->target_, flow->heldUp, buf.data(), n);
    }
  }

  static net::awaitable<void> down(std::shared_ptr<LossyUdpRelay> self, std::shared_ptr<Flow> flow) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await flow->back.async_receive_from(net::buffer(buf), from, noThrow);
      if (ec == net::error::operation_aborted || !flow->back.is_open()) co_return;
      if (ec || from != self->target_) continue;
      self->pass(self->front_, flow->client, flow->heldDown, buf.data(), n);
    }
  }

  net::any_io_executor ex_;
  udp::socket front_;  // the clients' side
  udp::endpoint target_;
  Options options_;
  std::mt19937 rng_;
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows_;
  std::atomic<std::size_t> largest_{0}, forwarded_{0}, dropped_{0}, reordered_{0}, clients_{0};
};

}  // namespace tovan::testsupport
