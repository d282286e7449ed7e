#include "transport/tcp/tcp_transport.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/write.hpp>

#include "transport/tcp_dialer.hpp"

namespace tovan::transport::tcp {
namespace {
constexpr Clock::duration kConnectTimeout = 30s;
constexpr auto kNever = Clock::time_point::max();
}  // namespace

// The deadline of one direction's pending operation, enforced by one timer that lives with the
// connection. An operation only stores its deadline; the timer, once armed, wakes at the deadline
// it was armed for and, if an operation with a later one is pending by then, re-arms for that.
// Deadlines only move later (each is now + a fixed timeout), so a waiting timer never wakes late.
// Runs on the connection's strand, like the operations.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  Watchdog(net::any_io_executor ex, net::cancellation_type onExpiry) : timer_(std::move(ex)), onExpiry_(onExpiry) {}

  void begin(Clock::time_point deadline) {
    deadline_ = deadline;
    expired_ = false;
    if (!waiting_ && !stopped_) arm();
  }
  // Whether the watchdog cancelled the operation now ending.
  bool end() {
    deadline_ = kNever;
    return std::exchange(expired_, false);
  }
  // The connection is closed or gone: no more waking.
  void stop() {
    stopped_ = true;
    if (waiting_) timer_.cancel();
  }

  // The pending operation listens here: for its deadline and, forwarded, for its coroutine's
  // cancellation.
  net::cancellation_signal& signal() { return cancel_; }

 private:
  void arm() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->wake(); });
  }
  void wake() {
    waiting_ = false;
    if (stopped_ || deadline_ == kNever) return;  // idle: the next operation arms it again
    if (Clock::now() < deadline_) return arm();    // armed for an operation that has since ended
    expired_ = true;
    cancel_.emit(onExpiry_);
  }

  net::steady_timer timer_;
  net::cancellation_signal cancel_;
  net::cancellation_type onExpiry_;
  Clock::time_point deadline_ = kNever;  // of the pending operation
  bool waiting_ = false;
  bool expired_ = false;
  bool stopped_ = false;
};

namespace {

// An operation bound to the watchdog's signal no longer hears its coroutine's slot (`||` cancelling
// the loser, say), so that slot passes cancellation on. Asio clears the slot when the operation
// completes; the handler holds the watchdog so that it can never dangle.
void forwardCancellation(net::cancellation_slot slot, const std::shared_ptr<Watchdog>& watchdog) {
  if (slot.is_connected())
    slot.assign([watchdog](net::cancellation_type t) { watchdog->signal().emit(t); });
}

// The socket ready to read, under the watchdog's deadline.
net::awaitable<boost::system::error_code> waitReadUnder(net::ip::tcp::socket& socket,
                                                        const std::shared_ptr<Watchdog>& watchdog) {
  auto state = co_await net::this_coro::cancellation_state;
  forwardCancellation(state.slot(), watchdog);
  auto token = net::bind_cancellation_slot(watchdog->signal().slot(), noThrow);
  auto [ec] = co_await socket.async_wait(net::socket_base::wait_read, token);
  co_return ec;
}

Error failure(boost::system::error_code ec, bool expired) {
  if (ec == net::error::operation_aborted && expired) return Error::from(net::error::timed_out);
  return Error::from(ec);
}

}  // namespace

TCPConnection::TCPConnection(net::ip::tcp::socket socket, Options options)
    : TcpStream(std::move(socket)),
      options_(options),
      // A read past its deadline leaves the stream usable; a write does not.
      read_(std::make_shared<Watchdog>(executor(), net::cancellation_type::total)),
      write_(std::make_shared<Watchdog>(executor(), net::cancellation_type::terminal)) {}

TCPConnection::~TCPConnection() {
  read_->stop();
  write_->stop();
}

void TCPConnection::close() noexcept {
  TcpStream::close();
  read_->stop();
  write_->stop();
}

// The watchdog is armed only when the operation has to wait: one the socket finishes at once
// cannot miss its deadline.
net::awaitable<Result<std::size_t>> TCPConnection::doReadSome(net::mutable_buffer buf) {
  if (auto r = tryRead(buf)) co_return std::move(*r);
  auto watchdog = read_;  // the connection may be gone when the wait completes
  watchdog->begin(Clock::now() + options_.readTimeout);
  for (;;) {
    auto ec = co_await waitReadUnder(socket(), watchdog);
    if (ec) co_return failure(ec, watchdog->end());
    if (auto r = tryRead(buf)) {
      watchdog->end();
      co_return std::move(*r);
    }
  }
}

// The wait counts as the read for the read deadline: a node silent that long fails it.
net::awaitable<Result<>> TCPConnection::doWaitReadable() {
  if (auto r = tryPeek()) co_return std::move(*r);
  auto watchdog = read_;
  watchdog->begin(Clock::now() + options_.readTimeout);
  auto ec = co_await waitReadUnder(socket(), watchdog);
  bool expired = watchdog->end();
  if (ec) co_return failure(ec, expired);
  co_return Result<>{};
}

// Connection::write closes the connection on timed_out.
net::awaitable<Result<>> TCPConnection::writeWatched(WriteBuffers buffers) {
  auto n = tryWrite(buffers);
  if (!n) co_return n.error();
  if (*n == net::buffer_size(buffers)) co_return Result<>{};
  auto watchdog = write_;
  watchdog->begin(Clock::now() + options_.writeTimeout);
  auto state = co_await net::this_coro::cancellation_state;
  forwardCancellation(state.slot(), watchdog);
  auto token = net::bind_cancellation_slot(watchdog->signal().slot(), noThrow);
  auto [ec, m] = co_await net::async_write(socket(), remainder(buffers, *n), token);
  bool expired = watchdog->end();
  if (ec) co_return failure(ec, expired);
  co_return Result<>{};
}

net::awaitable<Result<>> TCPConnection::doWrite(net::const_buffer buf) { return writeWatched({buf, net::const_buffer()}); }

net::awaitable<Result<>> TCPConnection::doWrite(net::const_buffer head, net::const_buffer body) {
  return writeWatched({head, body});
}

net::awaitable<Result<std::unique_ptr<Connection>>> TCPTransport::dial(std::string address, Clock::time_point deadline) {
  auto socket = co_await dialTcp(std::move(address), std::min(deadline, Clock::now() + kConnectTimeout));
  if (!socket) co_return socket.error();
  co_return std::make_unique<TCPConnection>(std::move(*socket), options_);
}

}  // namespace tovan::transport::tcp
