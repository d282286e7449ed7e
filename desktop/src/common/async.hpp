#pragma once
// The desktop side's asynchronous model: Asio C++20 coroutines; blocking library calls on a
// separate thread pool; a first-come-first-served lock for objects shared between commands.
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tirnel {

namespace net = boost::asio;

namespace detail {
template <class F>
net::awaitable<std::invoke_result_t<F&>> invoke_in_coroutine(F work) {
  co_return work();
}
}  // namespace detail

// Runs a blocking call on `pool` and resumes the caller on its own executor with the result.
// Pass a named lambda, moved: g++ 12 destroys a lambda (or aggregate) temporary written inside a
// co_await expression twice.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_blocking(net::thread_pool& pool, F work) {
  co_return co_await net::co_spawn(pool, detail::invoke_in_coroutine(std::move(work)), net::use_awaitable);
}

// An asynchronous lock that admits one holder at a time and hands itself to waiters in the
// order in which they asked; a release never lets a newcomer overtake a waiter. Waiting is
// not cancellable, so a lock() must not be raced against a timer with `||`.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  net::awaitable<Guard> lock() {
    co_await net::async_initiate<const net::use_awaitable_t<>, void()>(
        [this](auto handler) { enqueue(std::move(handler)); }, net::use_awaitable);
    co_return Guard(this);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked)) {}
    void resume() override { net::post(std::move(handler)); }
    Handler handler;
    net::any_io_executor work;  // keeps the waiter's io_context running while it waits
  };

  template <class Handler>
  void enqueue(Handler handler) {
    std::unique_lock lk(mutex_);
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      net::post(std::move(handler));  // never resume the caller inside its own lock() call
      return;
    }
    waiters_.push_back(std::make_unique<WaiterFor<Handler>>(std::move(handler)));
  }

  void unlock() {
    std::unique_lock lk(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    std::unique_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    next->resume();  // ownership passes straight to it: locked_ stays set
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A value behind an AsyncMutex; lock() gives access for as long as the returned handle lives.
template <class T>
class AsyncLocked {
 public:
  class Handle {
   public:
    Handle(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  net::awaitable<Handle> lock() {
    auto guard = co_await mutex_.lock();
    co_return Handle(std::move(guard), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tirnel
