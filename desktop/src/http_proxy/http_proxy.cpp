#include "http_proxy/http_proxy.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/console.hpp"
#include "http_proxy/message_bounds.hpp"
#include "http_proxy/request_head.hpp"
#include "http_proxy/socks5_connector.hpp"

namespace tirnel::http_proxy {
namespace {

using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Operations given this token return their error code in a tuple instead of throwing, so an end of
// stream is handled as an ordinary value.
constexpr auto no_throw = net::as_tuple(net::use_awaitable);
constexpr std::size_t kBufferSize = 8192;

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";

// Raised after a successful bind, before the accept loop starts, and lowered when that loop
// returns.
std::atomic<int> serving_listeners{0};

// An empty step leaves the system's message bare; the step "read" gives "read: <message>".
Error from_code(std::string_view step, const boost::system::error_code& ec) {
  return fail(step.empty() ? ec.message() : fmt::format("{}: {}", step, ec.message()));
}

// The error_code overload keeps a failed close from throwing. Closing twice does no harm, which
// matters because the relay may have closed the client before handle_client does.
void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// A failure of one direction, with its step: the relay tells the side it closed itself
// (operation_aborted) from a real fault.
struct PipeEnd {
  // Only string literals are stored here, so the view stays valid after the pipe has returned.
  std::string_view step;
  boost::system::error_code ec;
};

// Copies until `from` ends, then half-closes `to`: the other direction keeps flowing.
net::awaitable<PipeEnd> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, kBufferSize> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), no_throw);
    if (ec == net::error::eof) {
      boost::system::error_code ignored;
      // The receiver sees the end of the stream after the bytes already written. A failure is
      // ignored because the peer may have gone already.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return PipeEnd{};
    }
    if (ec) co_return PipeEnd{"read", ec};
    // This completes once all n bytes are written or an error occurs, so the buffer can be reused,
    // and a slow receiver holds back further reads.
    auto [wec, written] = co_await net::async_write(to, net::buffer(buf.data(), n), no_throw);
    if (wec) co_return PipeEnd{"write", wec};
  }
}

// A failure closes both sockets, which ends the other direction too.
net::awaitable<PipeEnd> pipe_or_close(tcp::socket& from, tcp::socket& to) {
  auto end = co_await pipe(from, to);
  if (end.ec) {
    close_quietly(from);
    close_quietly(to);
  }
  co_return end;
}

// Both directions at once until both have ended.
net::awaitable<Result<>> relay(tcp::socket& client, tcp::socket& upstream) {
  auto [up, down] = co_await (pipe_or_close(client, upstream) && pipe_or_close(upstream, client));
  for (const PipeEnd* end : {&up, &down})
    if (end->ec && end->ec != net::error::operation_aborted && end->ec != net::error::bad_descriptor)
      co_return from_code(end->step, end->ec);
  co_return Result<>{};
}

// The bytes are not copied, so the caller must keep them alive until the write completes.
net::awaitable<Result<>> write_all(tcp::socket& s, std::string_view bytes) {
  auto [ec, n] = co_await net::async_write(s, net::buffer(bytes.data(), bytes.size()), no_throw);
  if (ec) co_return from_code("write", ec);
  co_return Result<>{};
}

// Running out of descriptors or memory passes: waiting a moment keeps the one converter the
// system proxy points at alive. Anything else is the listener's own failure.
bool transient_accept_failure(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted;
}

struct ReportClientFailure {
  std::string peer;
  // Called when a client's coroutine ends. If e is set the coroutine threw and r holds no outcome,
  // hence the early return.
  void operator()(std::exception_ptr e, Result<> r) const {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        console::err("处理客户端 {} 出错: {}", peer, ex.what());
      } catch (...) {
        console::err("处理客户端 {} 出错: unexpected exception", peer);
      }
      return;
    }
    if (!r) console::err("处理客户端 {} 出错: {}", peer, r.error());
  }
};

std::string listen_address(const HttpProxy& settings) { return fmt::format("127.0.0.1:{}", settings.http_port); }

// The counted part of a start: the listener is bound, and this runs until it fails.
net::awaitable<Result<>> serve_counted(tcp::acceptor acceptor, std::shared_ptr<const HttpProxy> settings) {
  auto r = co_await serve_http_proxy(std::move(acceptor), std::move(settings));
  serving_listeners.fetch_sub(1);
  co_return r;
}

void announce(const HttpProxy& settings) {
  console::out("HTTP代理服务器启动在: {}", listen_address(settings));
  console::out("转发到SOCKS5代理: {}", settings.socks5_addr);
}

// One plain (non-CONNECT) client connection: requests are read one by one, each head before it
// goes anywhere, and each goes to the host its Host field names. Requests for the host of the
// current SOCKS5 connection follow on over it; one for another host waits until the answers owed
// on the current connection are through (or its server ended), then gets a connection of its own.
// Answers are parsed only to count them; every byte, both ways, passes on as it came.
class PlainSession {
 public:
  PlainSession(tcp::socket& client, std::shared_ptr<const HttpProxy> settings, std::string first_read,
               net::any_io_executor executor)
      : client_(client), settings_(std::move(settings)), in_(std::move(first_read)), wake_(executor) {}

  net::awaitable<Result<>> run() {
    auto first = co_await read_head();
    if (first == Next::kError) co_return *failure_;
    if (first == Next::kEnd) co_return Result<>{};  // the client ended inside the head
    if (first == Next::kBad || !take_target()) co_return co_await write_all(client_, kBadRequest);
    for (;;) {
      auto upstream = co_await socks5_connect(settings_->socks5_addr, target_.host, target_.port);
      if (!upstream) {
        console::err("SOCKS5连接失败 {}:{} - {}", target_.host, target_.port, upstream.error());
        co_return co_await write_all(client_, kBadGateway);
      }
      upstream_.emplace(std::move(*upstream));
      owed_.clear();
      answers_done_ = stop_answers_ = uncounted_ = upgraded_ = false;
      Next next = co_await (send_requests() && relay_answers());
      close_quietly(*upstream_);
      if (failure_) {
        if (fatal_) co_return *failure_;
        console::err("HTTP传输错误: {}", *failure_);
        co_return Result<>{};
      }
      if (next == Next::kEnd || answers_closed_) co_return Result<>{};
      if (next == Next::kBad) co_return co_await write_all(client_, kBadRequest);
      if (next == Next::kConnect) {
        std::string target = connect_target_;
        co_return co_await handle_connect(client_, std::move(target), std::move(in_), settings_);
      }
    }
  }

 private:
  enum class Next { kHead, kEnd, kBad, kError, kConnect, kSwitch };

  // The first failure ends both sides at once.
  void set_failure(Error e, bool fatal = false) {
    if (failure_) return;
    failure_ = std::move(e);
    fatal_ = fatal;
    if (upstream_) close_quietly(*upstream_);
    close_quietly(client_);
    wake_.cancel();
  }

  // The request's Host field as (host, port); false when it has none or an empty host.
  bool take_target() {
    if (!request_->host()) return false;
    auto target = split_host_port(trim_whitespace(*request_->host()), 80);
    if (target.host.empty()) return false;
    target_ = std::move(target);
    return true;
  }

  // More client bytes behind those held.
  net::awaitable<Next> read_more() {
    auto held = in_.size();
    in_.resize(held + kBufferSize);
    auto [ec, n] = co_await client_.async_read_some(net::buffer(in_.data() + held, kBufferSize), no_throw);
    in_.resize(held + n);
    if (ec == net::error::eof) {
      client_ended_ = true;
      co_return Next::kEnd;
    }
    if (ec) {
      set_failure(from_code("read", ec), !upstream_);
      co_return Next::kError;
    }
    co_return Next::kHead;
  }

  // The next request's head, whole, at the front of in_.
  net::awaitable<Next> read_head() {
    request_.emplace();
    request_->eager(false);  // stop at the end of the head: it is routed before its body is read
    // The parser takes the head's lines as they complete; the head stays in in_ until it is sent.
    head_size_ = 0;
    for (;;) {
      if (in_.size() > head_size_) {
        boost::beast::error_code ec;
        head_size_ += request_->put(net::buffer(in_.data() + head_size_, in_.size() - head_size_), ec);
        if (request_->is_header_done()) co_return Next::kHead;
        if (ec && ec != http::error::need_more) co_return Next::kBad;
      }
      if (auto r = co_await read_more(); r != Next::kHead) co_return r;
    }
  }

  // Waits until nothing is owed on this connection any more, or its answers have ended.
  net::awaitable<void> answers_through() {
    while (!owed_.empty() && !answers_done_ && !failure_) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(no_throw);
    }
  }
  void wake() { wake_.cancel(); }

  // This connection is no longer needed: its answers stop being read.
  void drop_upstream() {
    if (answers_done_) return;
    stop_answers_ = true;
    close_quietly(*upstream_);
  }

  net::awaitable<Result<>> forward(std::size_t n) {
    auto [ec, written] = co_await net::async_write(*upstream_, net::buffer(in_.data(), n), no_throw);
    if (ec) co_return from_code("write", ec);
    in_.erase(0, n);
    co_return Result<>{};
  }

  // The client sent its last byte: the end passes on, and what is still owed comes back first.
  net::awaitable<Next> client_end() {
    boost::system::error_code ignored;
    upstream_->shutdown(tcp::socket::shutdown_send, ignored);
    if (owed_.empty() && !uncounted_) drop_upstream();
    co_return Next::kEnd;
  }

  // Every request for this connection's host, from the one whose head is read; ends with why.
  net::awaitable<Next> send_requests() {
    for (;;) {
      owed_.push_back(request_->method() == http::verb::head);
      bool upgrade = request_->upgrade();
      if (auto w = co_await forward(head_size_); !w) {
        set_failure(w.error());
        co_return Next::kError;
      }
      request_->eager(true);
      while (!request_->is_done()) {
        if (in_.empty()) {
          auto r = co_await read_more();
          if (r == Next::kEnd) co_return co_await client_end();
          if (r != Next::kHead) co_return r;
        }
        boost::beast::error_code ec;
        std::size_t n = request_->put(net::buffer(in_), ec);
        if (ec && ec != http::error::need_more) {
          set_failure(fail_from("request body", ec));
          co_return Next::kError;
        }
        if (n > 0) {
          if (auto w = co_await forward(n); !w) {
            set_failure(w.error());
            co_return Next::kError;
          }
        } else if (auto r = co_await read_more(); r != Next::kHead) {
          if (r == Next::kEnd) co_return co_await client_end();
          co_return r;
        }
      }
      if (upgrade) {
        // What follows may be another protocol: only the answer tells.
        co_await answers_through_or_upgrade();
        if (failure_) co_return Next::kError;
        if (upgraded_) co_return co_await tunnel_client();
      }
      auto next = co_await read_head();
      if (next == Next::kEnd) co_return co_await client_end();
      if (next == Next::kError) co_return next;
      co_await answers_through_before(next);
      if (next == Next::kBad) {
        drop_upstream();
        co_return next;
      }
      if (request_->method() == http::verb::connect) {
        connect_target_ = connect_target();
        in_.erase(0, head_size_);
        drop_upstream();
        co_return Next::kConnect;
      }
      Target previous = target_;
      if (!take_target()) {
        co_await answers_through();
        drop_upstream();
        co_return Next::kBad;
      }
      if (target_ == previous && !answers_done_) continue;
      co_await answers_through();
      drop_upstream();
      co_return failure_ ? Next::kError : Next::kSwitch;
    }
  }

  // A bad head or a CONNECT is answered only after what is owed before it.
  net::awaitable<void> answers_through_before(Next next) {
    if (next == Next::kBad || request_->method() == http::verb::connect) co_await answers_through();
  }

  net::awaitable<void> answers_through_or_upgrade() {
    while (!owed_.empty() && !answers_done_ && !failure_ && !upgraded_) {
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(no_throw);
    }
  }

  // The request-target of a CONNECT head at the front of in_.
  std::string connect_target() const {
    std::string_view line(in_.data(), in_.find('\r') == std::string::npos ? 0 : in_.find('\r'));
    auto parts = split_whitespace(line);
    return parts.size() > 1 ? std::string(parts[1]) : std::string();
  }

  // After a 101 answer the connection carries another protocol: bytes go through as they are.
  net::awaitable<Next> tunnel_client() {
    for (;;) {
      if (!in_.empty()) {
        if (auto w = co_await forward(in_.size()); !w) {
          set_failure(w.error());
          co_return Next::kError;
        }
      }
      auto r = co_await read_more();
      if (r == Next::kEnd) {
        boost::system::error_code ignored;
        upstream_->shutdown(tcp::socket::shutdown_send, ignored);
        co_return Next::kEnd;
      }
      if (r != Next::kHead) co_return r;
    }
  }

  static Error fail_from(std::string_view step, const boost::beast::error_code& ec) {
    return fail(fmt::format("{}: {}", step, ec.message()));
  }

  // Copies the server's bytes to the client as they come, counting the answers in them.
  net::awaitable<void> relay_answers() {
    std::array<char, kBufferSize> buf;
    answer_.reset();
    tail_.clear();
    for (;;) {
      if (failure_ || stop_answers_ || (client_ended_ && owed_.empty() && !uncounted_)) break;
      auto [ec, n] = co_await upstream_->async_read_some(net::buffer(buf), no_throw);
      if (failure_ || stop_answers_) break;
      if (ec == net::error::eof) {
        upstream_ended();
        break;
      }
      if (ec) {
        set_failure(from_code("read", ec));
        break;
      }
      auto [wec, written] = co_await net::async_write(client_, net::buffer(buf.data(), n), no_throw);
      if (wec) {
        if (!stop_answers_) set_failure(from_code("write", wec));
        break;
      }
      if (!uncounted_) count_answers(std::string_view(buf.data(), n));
    }
    answers_done_ = true;
    wake();
  }

  void count_answers(std::string_view bytes) {
    std::string_view data = bytes;
    if (!tail_.empty()) {
      tail_.append(bytes);
      data = tail_;
    }
    std::size_t used = 0;
    while (!uncounted_ && used < data.size()) {
      if (!answer_) {
        answer_.emplace();
        answer_->eager(true);
        if (!owed_.empty() && owed_.front()) answer_->skip(true);  // the answer to HEAD has no body
      }
      boost::beast::error_code ec;
      std::size_t n = answer_->put(net::buffer(data.data() + used, data.size() - used), ec);
      used += n;
      if (answer_->is_done()) {
        answered(answer_->status());
        answer_.reset();
        continue;
      }
      if (ec && ec != http::error::need_more) {
        uncounted_ = true;  // not HTTP as we know it: from here on only the server's end tells
        wake();
      }
      if (n == 0) break;
    }
    if (uncounted_) {
      tail_.clear();
    } else if (data.data() == tail_.data()) {
      tail_.erase(0, used);
    } else {
      tail_.assign(data.substr(used));
    }
  }

  void answered(int status) {
    if (status == 101) {
      uncounted_ = upgraded_ = true;
    } else if (status / 100 == 1) {
      return;  // an interim answer: the final one follows
    }
    if (!owed_.empty()) owed_.pop_front();
    wake();
  }

  // The server sent its last byte: the client gets our end too, which an answer that ends with
  // the connection needs and a client that asked to close waits for. What the client still sends
  // of its request goes on to the server.
  void upstream_ended() {
    boost::system::error_code ignored;
    client_.shutdown(tcp::socket::shutdown_send, ignored);
    answers_closed_ = true;
  }

  tcp::socket& client_;
  std::shared_ptr<const HttpProxy> settings_;
  std::string in_;  // client bytes read and not yet sent on
  std::optional<RequestBounds> request_;
  std::size_t head_size_ = 0;
  Target target_;
  std::string connect_target_;
  bool client_ended_ = false;
  bool answers_closed_ = false;  // the client was sent our end: nothing more can reach it
  std::optional<Error> failure_;
  bool fatal_ = false;  // the failure is the connection's, not the relay's

  // The current SOCKS5 connection and its answers; both sides run on the connection's strand.
  std::optional<tcp::socket> upstream_;
  std::deque<bool> owed_;  // per request sent and not yet answered: whether it was HEAD
  std::optional<ResponseBounds> answer_;
  std::string tail_;  // the start of an answer's head, kept until the rest comes
  bool answers_done_ = false;
  bool stop_answers_ = false;
  bool uncounted_ = false;  // answers can no longer be told apart
  bool upgraded_ = false;
  net::steady_timer wake_;  // the request side waits here for the answers
};

}  // namespace

// The first call fixes both ports for the life of the process; later calls get the same object
// whatever ports they pass.
std::shared_ptr<const HttpProxy> shared_http_proxy(std::uint16_t http_port, std::uint16_t socks_port) {
  // A function-local static is made once even when first starts race; the others wait.
  static const std::shared_ptr<const HttpProxy> cell =
      std::make_shared<const HttpProxy>(HttpProxy{fmt::format("127.0.0.1:{}", socks_port), http_port});
  return cell;
}

// Each step runs only while ec is clear, so the error returned is that of the first step that
// failed.
Result<tcp::acceptor> bind_http_proxy(net::any_io_executor executor, const HttpProxy& settings) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), settings.http_port);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Connections the converter closed first linger in TIME_WAIT on its port for a minute; without
  // this a client started again within that minute could not listen. A live listener still
  // refuses the port.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return from_code("", ec);
  return acceptor;
}

net::awaitable<Result<>> serve_http_proxy(tcp::acceptor acceptor, std::shared_ptr<const HttpProxy> settings) {
  for (;;) {
    auto strand = net::make_strand(acceptor.get_executor());
    tcp::endpoint peer;  // from the accept itself: a client that has reset already has no peer name
    auto [ec, sock] = co_await acceptor.async_accept(strand, peer, no_throw);
    if (ec && transient_accept_failure(ec)) {
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(no_throw);
      continue;
    }
    if (ec) co_return from_code("accept", ec);
    std::string peer_text = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    net::co_spawn(strand, handle_client(std::move(sock), settings), ReportClientFailure{std::move(peer_text)});
  }
}

// Finishes only when the listener does: a failed bind is returned before anything is announced, an
// accept failure whenever it happens.
net::awaitable<Result<>> start_http_proxy(std::uint16_t http_port, std::uint16_t socks_port) {
  auto settings = shared_http_proxy(http_port, socks_port);
  auto acceptor = bind_http_proxy(co_await net::this_coro::executor, *settings);
  if (!acceptor) co_return acceptor.error();
  announce(*settings);
  serving_listeners.fetch_add(1);
  co_return co_await serve_counted(std::move(*acceptor), settings);
}

// Binds before returning but leaves the accept loop running on the executor, so a later failure is
// printed rather than returned.
bool launch_http_proxy(net::any_io_executor executor, std::uint16_t http_port, std::uint16_t socks_port) {
  auto settings = shared_http_proxy(http_port, socks_port);
  auto acceptor = bind_http_proxy(executor, *settings);
  if (!acceptor) {
    console::err("启动HTTP代理转换器失败: {}", acceptor.error());
    // A failed bind still gives true when this process already has a listener, as when a second
    // launch finds the port held by the first.
    return http_proxy_serving();
  }
  announce(*settings);
  // Counted before the spawn, so a check made before the coroutine has begun already sees the
  // listener.
  serving_listeners.fetch_add(1);
  net::co_spawn(executor, serve_counted(std::move(*acceptor), settings), [](std::exception_ptr e, Result<> r) {
    if (e) {
      console::err("启动HTTP代理转换器失败: unexpected exception");
    } else if (!r) {
      console::err("启动HTTP代理转换器失败: {}", r.error());
    }
  });
  return true;
}

bool http_proxy_serving() { return serving_listeners.load() > 0; }

net::awaitable<Result<>> handle_client(tcp::socket client, std::shared_ptr<const HttpProxy> settings) {
  std::vector<char> buffer(kBufferSize, '\0');
  auto [ec, n] = co_await client.async_read_some(net::buffer(buffer), no_throw);
  // A client that connects and leaves without sending anything is not an error.
  if (ec == net::error::eof) co_return Result<>{};
  if (ec) co_return from_code("read", ec);
  std::string bytes(buffer.data(), n);
  buffer = {};

  // The fields in parts are views, so the decoded text has to stay alive while they are used.
  std::string text = lossy_utf8(bytes);
  auto lines = split_lines(text);
  auto parts = lines.empty() ? std::vector<std::string_view>{} : split_whitespace(lines.front());
  // A request line has a method, a target and a version. With fewer fields no reply is sent, and
  // the socket closes as this coroutine ends.
  if (parts.size() < 3) co_return Result<>{};

  Result<> r;
  if (parts[0] == "CONNECT") {
    // The offset is looked up in the raw bytes, because replacing malformed input could change the
    // length and shift it.
    auto end = head_end(bytes);
    std::string after = end ? bytes.substr(*end) : std::string();
    r = co_await handle_connect(client, std::string(parts[1]), std::move(after), settings);
  } else {
    r = co_await handle_http(client, std::move(bytes), settings);
  }
  close_quietly(client);
  co_return r;
}

net::awaitable<Result<>> handle_connect(tcp::socket& client, std::string target, std::string after_head,
                                        std::shared_ptr<const HttpProxy> settings) {
  auto [host, port] = split_host_port(target, 443);
  auto upstream = co_await socks5_connect(settings->socks5_addr, host, port);
  if (!upstream) {
    console::err("SOCKS5连接失败 {}:{} - {}", host, port, upstream.error());
    co_return co_await write_all(client, kBadGateway);
  }
  if (auto w = co_await write_all(client, kEstablished); !w) co_return w;
  if (!after_head.empty()) {
    auto forwarded = co_await write_all(*upstream, after_head);
    if (!forwarded) {
      console::err("隧道传输错误: {}", forwarded.error());
      co_return Result<>{};
    }
  }
  auto relayed = co_await relay(client, *upstream);
  if (!relayed) console::err("隧道传输错误: {}", relayed.error());
  co_return Result<>{};
}

net::awaitable<Result<>> handle_http(tcp::socket& client, std::string request,
                                     std::shared_ptr<const HttpProxy> settings) {
  PlainSession session(client, std::move(settings), std::move(request), co_await net::this_coro::executor);
  co_return co_await session.run();
}

}  // namespace tirnel::http_proxy
