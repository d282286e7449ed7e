/*
 * Listens on the loopback address and carries HTTP clients' traffic through a SOCKS5 proxy. After
 * the bind, an accept loop starts one coroutine per client. That coroutine reads once, then either
 * opens a tunnel for CONNECT or forwards a plain request, and in both cases relays the two
 * directions until both have ended. All listeners share one settings object, and a count of
 * running accept loops tells whether the converter is serving.
 */
#include "http_proxy/http_proxy.hpp"

#include <array>
#include <atomic>
#include <chrono>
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
#include "http_proxy/request_head.hpp"
#include "http_proxy/socks5_connector.hpp"

namespace tirnel::http_proxy {
namespace {

using net::ip::tcp;
using namespace net::experimental::awaitable_operators;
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
net::awaitable<PipeEnd> pipe_or_close(tcp::socket& from, tcp::socket& to, bool close_at_end) {
  auto end = co_await pipe(from, to);
  if (end.ec || close_at_end) {
    // Closing cancels the other direction's pending operation, which then ends with
    // operation_aborted; one started afterwards gets bad_descriptor.
    close_quietly(from);
    close_quietly(to);
  }
  co_return end;
}

// Both directions at once until both have ended. With `close_when_upstream_ends`, the end of
// what upstream sends ends the whole connection.
net::awaitable<Result<>> relay(tcp::socket& client, tcp::socket& upstream, bool close_when_upstream_ends) {
  // Both pipes return errors as values, so && waits for each of them; only an exception would make
  // it cancel the other.
  auto [up, down] = co_await (pipe_or_close(client, upstream, false) &&
                              pipe_or_close(upstream, client, close_when_upstream_ends));
  // If down fails with a connection reset, the close makes up end with operation_aborted. The loop
  // passes over up and returns the reset with its step.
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

// The forwarded request asks the server to close after its response, and the converter ends the
// connection when upstream does: a keep-alive client's next request, which may be for another
// host and carry that host's cookies, can never reach this host's server.
std::string with_connection_close(std::string_view request) {
  // The header goes straight after the request line and takes over its line ending; the rest of
  // the request, body included, is kept byte for byte. Without any line end the request is
  // returned unchanged.
  auto nl = request.find('\n');
  if (nl == std::string_view::npos) return std::string(request);
  bool crlf = nl > 0 && request[nl - 1] == '\r';
  std::string out;
  // The longer form of the added header is 19 bytes, so 20 spare bytes avoid a second allocation.
  out.reserve(request.size() + 20);
  out.append(request.substr(0, nl + 1));
  out.append(crlf ? "Connection: close\r\n" : "Connection: close\n");
  out.append(request.substr(nl + 1));
  return out;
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
    // The client's coroutine and its accepted socket share this strand, so the two relay
    // directions never touch the sockets at the same moment, even with several threads running the
    // executor.
    auto strand = net::make_strand(acceptor.get_executor());
    auto [ec, sock] = co_await acceptor.async_accept(strand, no_throw);
    if (ec && transient_accept_failure(ec)) {
      // While the shortage lasts accept can fail again at once, and without the pause the loop
      // would spin.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(no_throw);
      continue;
    }
    if (ec) co_return from_code("accept", ec);
    boost::system::error_code peer_ec;
    // The address is taken before the socket is moved away. A client that has already left yields
    // an error and is reported as "?".
    auto peer = sock.remote_endpoint(peer_ec);
    std::string peer_text = peer_ec ? std::string("?") : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    // The client is not awaited, so the loop goes straight back to accepting; its outcome reaches
    // only the console.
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
  // The client waits for this reply before it treats the connection as a tunnel, so it must
  // precede any byte relayed from upstream.
  if (auto w = co_await write_all(client, kEstablished); !w) co_return w;
  if (!after_head.empty()) {
    // These bytes came in with the head and must go out before the relay reads more, or the stream
    // would be out of order. A 600-byte read with a 200-byte head leaves 400 to send here.
    auto forwarded = co_await write_all(*upstream, after_head);
    if (!forwarded) {
      console::err("隧道传输错误: {}", forwarded.error());
      co_return Result<>{};
    }
  }
  auto relayed = co_await relay(client, *upstream, false);
  // The fault is printed here and success returned, so ReportClientFailure does not print a second
  // line for it.
  if (!relayed) console::err("隧道传输错误: {}", relayed.error());
  co_return Result<>{};
}

net::awaitable<Result<>> handle_http(tcp::socket& client, std::string request,
                                     std::shared_ptr<const HttpProxy> settings) {
  // The decoded text serves only to find the host; the original bytes are what gets forwarded, so
  // a binary body is not altered.
  std::string text = lossy_utf8(request);
  auto target = find_host_line(text);
  if (!target || target->host.empty()) co_return co_await write_all(client, kBadRequest);
  auto upstream = co_await socks5_connect(settings->socks5_addr, target->host, target->port);
  if (!upstream) {
    console::err("SOCKS5连接失败 {}:{} - {}", target->host, target->port, upstream.error());
    co_return co_await write_all(client, kBadGateway);
  }
  std::string forwarded = with_connection_close(request);
  // Sends the head and any part of the body that came with it; the relay carries the rest.
  if (auto w = co_await write_all(*upstream, forwarded); !w) co_return w;
  // With true, the end of the response also stops the pipe still waiting on an idle client. A
  // CONNECT tunnel passes false, since there either side may finish sending first.
  auto relayed = co_await relay(client, *upstream, true);
  if (!relayed) console::err("HTTP传输错误: {}", relayed.error());
  co_return Result<>{};
}

}  // namespace tirnel::http_proxy
