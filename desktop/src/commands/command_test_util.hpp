#pragma once
// Running commands the way the page does, through the bridge's native end, on a small runtime.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "commands/command_bridge.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/json_text.hpp"
#include "common/async.hpp"

namespace tirnel::commands::testing {

using namespace std::chrono_literals;

// What one call ended with: resolved with a text, or rejected with one.
struct Settled {
  bool ok = false;
  std::string text;
  friend bool operator==(const Settled&, const Settled&) = default;
  // gtest prints both sides of a failed comparison through this operator, so a mismatch reads as
  // "rejected" or "resolved" followed by the text.
  friend std::ostream& operator<<(std::ostream& os, const Settled& s) {
    return os << (s.ok ? "resolved " : "rejected ") << s.text;
  }
};
inline Settled resolved(std::string t) { return {true, std::move(t)}; }
inline Settled rejected(std::string t) { return {false, std::move(t)}; }

class Runtime {
 public:
  // With more than one thread, commands can really overlap, and an answer can arrive while the
  // test is still sending the next call.
  explicit Runtime(int threads = 3) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // Dropping the guard alone would let run() return only when no work is left. stop() makes the
    // threads leave with work still pending, so a coroutine that never finishes cannot hang the
    // join.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  net::any_io_executor executor() { return io_.get_executor(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// The bridge with its answers collected by id.
class BridgeHarness {
 public:
  BridgeHarness(net::any_io_executor executor, std::shared_ptr<CommandServices> services)
      : dispatcher_(std::move(executor), std::move(services)),
        bridge_(dispatcher_, [this](std::string answer) {
          std::lock_guard lock(mutex_);
          answers_.push_back(std::move(answer));
          cv_.notify_all();
        }) {}

  // Sends a call and returns its id; the answer comes later.
  int send(std::string_view cmd, Json args = Json::object()) {
    // Ids start at 1 and are not reused, which lets wait() tell overlapping calls apart. The
    // counter has no lock, so calls are sent from one thread.
    int id = ++next_id_;
    bridge_.receive(json_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}));
    return id;
  }
  void send_raw(std::string_view message) { bridge_.receive(message); }

  // The settled outcome of call `id`, waiting up to `limit`.
  std::optional<Settled> wait(int id, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Settled> found;
    // The predicate runs before any waiting, so an answer that is already in is found even with a
    // limit of 0. Answers are not removed, so the same id can be waited for again after a timeout.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& a : answers_) {
        Json j = Json::parse(a);
        if (j["id"] == id) {
          bool ok = j["ok"].get<bool>();
          const Json& v = ok ? j["value"] : j["error"];
          // A string value is taken without its JSON quotes; anything else is compared as its JSON
          // text, for example null as "null".
          found = Settled{ok, v.is_string() ? v.get<std::string>() : v.dump()};
          return true;
        }
      }
      return false;
    });
    return found;
  }
  Settled call(std::string_view cmd, Json args = Json::object()) {
    int id = send(cmd, std::move(args));
    auto s = wait(id);
    // This is an EXPECT because a function that returns a value cannot use ASSERT. The placeholder
    // rejection then lets the test run on without reading an empty optional.
    EXPECT_TRUE(s.has_value()) << cmd << " never settled";
    return s.value_or(rejected("<never settled>"));
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  CommandDispatcher& dispatcher() { return dispatcher_; }

 private:
  CommandDispatcher dispatcher_;
  CommandBridge bridge_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> answers_;
  int next_id_ = 0;
};

}  // namespace tirnel::commands::testing

namespace tirnel::commands::testing {

// A service API client in memory: records each call with the token it would carry, answers from
// `reply`, and with gating holds each request until the test lets it go.
class FakeApi final : public ApiClient {
 public:
  struct Call {
    std::string method;
    Json params;
    bool bearer = false;
    std::optional<std::string> token;  // what the Authorization header would carry
  };
  std::function<Result<Json>(const Call&)> reply = [](const Call&) -> Result<Json> { return Json::object(); };
  std::atomic<bool> gated{false};

  net::awaitable<std::unique_ptr<ApiSession>> lock() override {
    // Counted before the wait, so a test can see that a caller is queued while another session
    // still holds the lock.
    ++lock_requests_;
    auto guard = co_await mutex_.lock();
    co_return std::make_unique<Session>(*this, std::move(guard));
  }

  // Raises the count of calls let through, in the order they were recorded: after release(2), the
  // calls with index 0 and 1 pass and index 2 keeps waiting.
  void release(int n = 1) { released_ += n; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex2_);
    return calls_;
  }
  int lock_requests() const { return lock_requests_; }
  int max_in_flight() const { return max_in_flight_; }
  int in_flight() const { return in_flight_; }
  std::optional<std::string> token() {
    std::lock_guard lock(mutex2_);
    return token_;
  }

 private:
  class Session final : public ApiSession {
   public:
    Session(FakeApi& api, AsyncMutex::Guard guard) : api_(api), guard_(std::move(guard)) {}
    net::awaitable<void> set_token(std::optional<std::string> token) override {
      std::lock_guard lock(api_.mutex2_);
      api_.token_ = std::move(token);
      co_return;
    }
    net::awaitable<Result<Json>> call(std::string method, Json params, bool bearer) override {
      Call c{std::move(method), std::move(params), bearer, std::nullopt};
      int index;
      {
        std::lock_guard lock(api_.mutex2_);
        // The token is copied at the moment of the call, so a later set_token does not change what
        // was recorded. A call without bearer records none, even when a token is set.
        if (bearer) c.token = api_.token_;
        index = static_cast<int>(api_.calls_.size());
        api_.calls_.push_back(c);
      }
      int now = ++api_.in_flight_;
      // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends
      // once the stored maximum is at least `now`.
      for (int seen = api_.max_in_flight_; now > seen && !api_.max_in_flight_.compare_exchange_weak(seen, now);) {
      }
      if (api_.gated) {
        net::steady_timer t(co_await net::this_coro::executor);
        // Polls every 5 ms, at most 4000 times, so a call that is never released goes on after
        // about 20 seconds instead of blocking for good.
        for (int i = 0; i < 4000 && api_.released_ <= index; ++i) {
          t.expires_after(5ms);
          co_await t.async_wait(net::as_tuple(net::use_awaitable));
        }
      }
      --api_.in_flight_;
      // `reply` runs with mutex2_ free, so it may itself call calls() or token().
      co_return api_.reply(c);
    }

   private:
    FakeApi& api_;
    AsyncMutex::Guard guard_;
  };

  AsyncMutex mutex_;
  std::mutex mutex2_;
  std::vector<Call> calls_;
  std::optional<std::string> token_;
  std::atomic<int> lock_requests_{0}, in_flight_{0}, max_in_flight_{0}, released_{0};
};

// Connection control in memory: records what reached it; vpn_status answers at once.
class FakeConnection final : public ConnectionCommands {
 public:
  net::awaitable<Result<std::string>> vpn_connect(api::VpnConnectParams params, AppHandle) override {
    record("vpn_connect");
    connected_with = params;
    co_return std::string("11111111-2222-4333-8444-555555555555");
  }
  net::awaitable<Result<std::string>> vpn_disconnect() override {
    record("vpn_disconnect");
    co_return std::string("VPN已断开");
  }
  net::awaitable<Result<std::string>> cleanup_on_exit() override {
    record("cleanup_on_exit");
    co_return std::string("清理完成");
  }
  net::awaitable<Result<std::string>> vpn_status() override {
    record("vpn_status");
    co_return std::string(R"({"connected":false,"connection_id":null})");
  }
  net::awaitable<Result<std::string>> check_proxy_status() override {
    record("check_proxy_status");
    co_return std::string("代理启用: false\n代理服务器: 未设置");
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::optional<api::VpnConnectParams> connected_with;

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

}  // namespace tirnel::commands::testing
