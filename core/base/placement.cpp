#include "base/placement.hpp"

#include <boost/asio/strand.hpp>

#include "base/async.hpp"

namespace tovan {

ConnectionPlacer::ConnectionPlacer(std::vector<boost::asio::any_io_executor> executors)
    : executors_(std::move(executors)) {
  for (std::size_t i = 0; i < executors_.size(); ++i) counts_.push_back(std::make_shared<std::atomic<int>>(0));
}

ConnectionPlacer::Placement ConnectionPlacer::place(std::size_t preferred) {
  const std::size_t n = executors_.size();
  std::size_t best = preferred < n ? preferred : (last_ + 1) % n;
  int least = load(best);
  for (std::size_t k = 1; k <= n && least > 0; ++k) {
    std::size_t i = (last_ + k) % n;
    if (int l = load(i); l < least) {
      best = i;
      least = l;
    }
  }
  last_ = best;
  counts_[best]->fetch_add(1, std::memory_order_relaxed);
  return {best, executors_[best], Lease(counts_[best])};
}

net::awaitable<std::tuple<boost::system::error_code, net::ip::tcp::socket, ConnectionPlacer::Lease>> acceptPlaced(
    net::ip::tcp::acceptor& acceptor, ConnectionPlacer& placer, std::size_t preferred, bool strandEach) {
  boost::system::error_code ec;
  // Accepting without waiting needs the acceptor non-blocking in its own right, not only inside
  // Asio; and a connection aborted in the backlog must come back as an error, or Asio would wait
  // for the next one right there, blocking the thread.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.set_option(net::socket_base::enable_connection_aborted(true), ec);
  if (ec) co_return std::tuple{ec, net::ip::tcp::socket(placer.executor(0)), ConnectionPlacer::Lease{}};
  for (;;) {
    auto placed = placer.place(preferred);
    auto socket = strandEach ? acceptor.accept(net::any_io_executor(net::make_strand(placed.executor)), ec)
                             : acceptor.accept(placed.executor, ec);
    // Gone before it was taken: on to the next one.
    if (ec == net::error::connection_aborted || ec == boost::system::errc::protocol_error) continue;
    // A failed accept holds no place: the caller may pause before trying again.
    if (ec != net::error::would_block && ec != net::error::try_again)
      co_return std::tuple{ec, std::move(socket), ec ? ConnectionPlacer::Lease{} : std::move(placed.lease)};
    auto [wec] = co_await acceptor.async_wait(net::ip::tcp::acceptor::wait_read, noThrow);
    if (wec) co_return std::tuple{wec, std::move(socket), ConnectionPlacer::Lease{}};
  }
}

}  // namespace tovan
