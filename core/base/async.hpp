#pragma once
// The asynchronous model every network area shares: Asio C++20 coroutines, results as values.
#include <chrono>
#include <cstdio>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace tovan {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

inline constexpr auto noThrow = net::as_tuple(net::use_awaitable);  // results as values, not exceptions

inline net::awaitable<void> sleepFor(Clock::duration d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(noThrow);
}

// `||` finishes with the first arm that completes, so op must report failure as a value:
// a throwing op would look like a timeout once the timer fires.
template <class T>
net::awaitable<Result<T>> withDeadline(net::awaitable<Result<T>> op, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) co_return co_await std::move(op);
  net::steady_timer timer(co_await net::this_coro::executor, deadline);
  // The timer reports its cancellation as a value: thrown, it would cost an exception on every
  // operation that beats its deadline.
  auto first = co_await (std::move(op) || timer.async_wait(noThrow));
  if (first.index() == 1) {
    // A timer cancelled from outside (the caller's own `||` say) ended the race, not the deadline.
    auto [ec] = std::get<1>(first);
    co_return Error::from(ec == net::error::operation_aborted ? ec : net::error::timed_out);
  }
  co_return std::move(std::get<0>(first));
}

// Completion handler for co_spawn: with errors as values an exception reaching here is a bug,
// so it is reported rather than lost.
struct logEscaped {
  const char* what;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: unexpected exception: %s\n", what, ex.what());
    } catch (...) {
      std::fprintf(stderr, "%s: unexpected exception\n", what);
    }
  }
};

}  // namespace tovan
