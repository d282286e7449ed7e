#pragma once
// Where each accepted connection lives. The accepting thread's own executor wins among the least
// loaded: a connection that comes while the others are idle stays on the thread that is already
// awake instead of waking a cold one (on a virtual machine that wake-up is most of a short
// connection's latency), while connections that overlap still spread one to a thread.
#include <atomic>
#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tovan {

// Counts the connections each executor holds. place() is called from one thread (the accept
// loop's); leases end on any.
class ConnectionPlacer {
 public:
  // Held for a connection's life; its end frees the place.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        count_ = std::exchange(o.count_, nullptr);
      }
      return *this;
    }
    ~Lease() { release(); }

   private:
    friend class ConnectionPlacer;
    explicit Lease(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    void release() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
      count_ = nullptr;
    }
    std::shared_ptr<std::atomic<int>> count_;
  };

  struct Placement {
    std::size_t index = 0;
    boost::asio::any_io_executor executor;
    Lease lease;
  };

  explicit ConnectionPlacer(std::vector<boost::asio::any_io_executor> executors);  // at least one

  std::size_t size() const { return executors_.size(); }
  const boost::asio::any_io_executor& executor(std::size_t i) const { return executors_[i]; }
  int load(std::size_t i) const { return counts_[i]->load(std::memory_order_relaxed); }

  // The least loaded executor: `preferred` (the caller's own) when it is among them, otherwise
  // the first of them after the last choice, so ties rotate. A `preferred` out of range names none.
  Placement place(std::size_t preferred);

 private:
  std::vector<boost::asio::any_io_executor> executors_;
  // Each its own allocation: a lease may outlive the placer, and counters written by different
  // threads should not share a cache line.
  std::vector<std::shared_ptr<std::atomic<int>>> counts_;
  std::size_t last_ = 0;
};

// The next connection of `acceptor`, taken straight onto the executor the placer chooses once it
// is there (chosen earlier, a connection that closed meanwhile would not count). `preferred` is the
// placer's index of the executor the acceptor runs on. With `strandEach` the socket gets a strand of
// its own on that executor, for executors that several threads run.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket, ConnectionPlacer::Lease>>
acceptPlaced(boost::asio::ip::tcp::acceptor& acceptor, ConnectionPlacer& placer, std::size_t preferred,
             bool strandEach = false);

}  // namespace tovan
