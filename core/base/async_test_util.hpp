#pragma once
// Driving coroutines from tests: each run has a time limit, so a hang fails the test instead of
// stalling the run.
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async.hpp"

// ASSERT_* returns, which a coroutine cannot: fail and leave the coroutine instead.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace tovan {

// Runs op on ioc and returns its result, or an Error if it did not finish within limit.
template <class T>
T runFor(net::io_context& ioc, net::awaitable<T> op, Clock::duration limit = 10s) {
  // Shared: an operation that overran still completes later, into this and not a dead frame.
  auto out = std::make_shared<std::optional<T>>();
  net::co_spawn(ioc, std::move(op), [out, &ioc](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
    ioc.stop();
  });
  ioc.restart();
  ioc.run_for(limit);
  ioc.restart();
  EXPECT_TRUE(out->has_value()) << "did not finish";
  return *out ? std::move(**out) : T(Error("did not finish"));
}

// Runs a test body on ex (io's own executor, or a strand of it) until io runs out of work or
// limit passes. The caller restarts io between runs.
template <class Executor>
void runTest(net::io_context& io, const Executor& ex, net::awaitable<void> body, Clock::duration limit = 10s) {
  // Shared for the same reason as in runFor.
  auto finished = std::make_shared<bool>(false);
  net::co_spawn(ex, std::move(body), [finished](std::exception_ptr e) {
    *finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  EXPECT_TRUE(*finished) << "test body did not finish";
}

inline void runTest(net::io_context& io, net::awaitable<void> body, Clock::duration limit = 10s) {
  runTest(io, io.get_executor(), std::move(body), limit);
}

}  // namespace tovan
