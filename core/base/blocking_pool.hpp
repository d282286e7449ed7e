#pragma once
// Threads for calls that block (getaddrinfo, libcurl's easy interface): the pool grows with
// demand up to a bound, so one slow call never holds up the next, and shrinks when idle.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async.hpp"

namespace tovan {

class BlockingPool {
 public:
  // maxThreads bounds the calls that run at once; further ones wait their turn.
  explicit BlockingPool(std::size_t maxThreads, Clock::duration idleExit = 10s);
  // Calls under way run to their end and are waited for; calls not yet started are dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn on a thread of the pool; the caller resumes on its own executor (the strand its
  // connection lives on), never on a pool thread. A cancelled caller resumes at once with
  // operation_aborted and the call's result is dropped when it comes.
  template <class T>
  net::awaitable<Result<T>> run(std::function<Result<T>()> fn);

  std::size_t threads() const;  // for tests

 private:
  struct Shared;
  void submit(std::function<void()> job);
  std::shared_ptr<Shared> shared_;
};

namespace detail {

// One call's meeting point, shared with the pool thread. It holds nothing of an io_context, so
// the pool thread may drop it after the caller's io_context is gone. While the caller waits
// (`gone` false), `ex` and `wake` point into its coroutine frame.
template <class T>
struct BlockingCall {
  std::mutex mu;
  std::optional<Result<T>> result;
  bool gone = false;
  const net::any_io_executor* ex = nullptr;
  net::steady_timer* wake = nullptr;
};

}  // namespace detail

// Awaits a result that some other thread delivers: start is handed a callback to call once,
// from any thread. The caller resumes on its own executor; a cancelled caller resumes at once
// with operation_aborted, and a result that comes later is dropped.
template <class T>
net::awaitable<Result<T>> AwaitFromThread(std::function<void(std::function<void(Result<T>)>)> start) {
  const net::any_io_executor ex = co_await net::this_coro::executor;
  net::steady_timer wake(ex, Clock::time_point::max());
  auto call = std::make_shared<detail::BlockingCall<T>>();
  call->ex = &ex;
  call->wake = &wake;
  struct Leave {  // runs when the coroutine resumes, and when its frame is destroyed unresumed
    detail::BlockingCall<T>& call;
    ~Leave() {
      std::lock_guard lock(call.mu);
      call.gone = true;
    }
  } leave{*call};
  start([call](Result<T> r) {
    std::lock_guard lock(call->mu);
    if (call->gone || call->result) return;
    call->result = std::move(r);
    // Woken on the caller's executor, which also runs Leave, so wake is still there if !gone.
    net::post(*call->ex, [call] {
      std::lock_guard lock(call->mu);
      if (!call->gone) call->wake->expires_at(Clock::time_point::min());
    });
  });
  co_await wake.async_wait(noThrow);
  std::lock_guard lock(call->mu);
  if (!call->result) co_return Error::from(net::error::operation_aborted);
  co_return std::move(*call->result);
}

template <class T>
net::awaitable<Result<T>> BlockingPool::run(std::function<Result<T>()> fn) {
  std::function<void(std::function<void(Result<T>)>)> start = [this, fn = std::move(fn)](auto done) {
    submit([fn, done = std::move(done)] { done(fn()); });
  };
  co_return co_await AwaitFromThread<T>(std::move(start));
}

}  // namespace tovan
