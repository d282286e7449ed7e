#include "transport/ws/ws_transport.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "transport/tcp_dialer.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::transport::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr Clock::duration kDialTimeout = 30s;
constexpr std::size_t kWriteBufferSize = 64 * 1024;

struct WsUrl {
  bool tls = false;
  std::string authority;    // the Host header, as the address gave it
  std::string dialAddress;  // host:port, with the scheme's port when none was given
  std::string host;         // for TLS: the name the certificate must carry
  std::string target;
};

// The path is appended to the URL text, as it stands, before the URL is read: a path without
// a leading "/" runs on into the authority or the URL's own path.
Result<WsUrl> parseUrl(std::string_view address, std::string_view path) {
  WsUrl url;
  std::string text(address);
  if (!text.starts_with("ws://") && !text.starts_with("wss://")) text.insert(0, "ws://");
  text += path;
  std::string_view rest = text;
  url.tls = rest.starts_with("wss://");
  rest.remove_prefix(url.tls ? 6 : 5);
  auto slash = rest.find('/');
  url.authority = std::string(rest.substr(0, slash));
  if (url.authority.empty()) return Error(fmt::format("{}: no host in URL", text));
  url.target = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (auto colon = url.authority.rfind(':');
      colon != std::string::npos && url.authority.find(']', colon) == std::string::npos) {
    auto port = std::string_view(url.authority).substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos)
      return Error(fmt::format("parse \"{}\": invalid port \":{}\" after host", text, port));
  }

  url.dialAddress = url.authority;
  auto hp = splitHostPort(url.dialAddress);
  if (!hp) {
    url.dialAddress += url.tls ? ":443" : ":80";
    hp = splitHostPort(url.dialAddress);
    if (!hp) return hp.error();
  }
  url.host = hp->host;
  return url;
}

std::string closeText(const websocket::close_reason& reason) {
  auto code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
  if (reason.reason.empty()) return fmt::format("websocket: close {}", code);
  return fmt::format("websocket: close {}: {}", code, std::string_view(reason.reason.data(), reason.reason.size()));
}

}  // namespace

class WSConnection::Session {
 public:
  using PlainStream = websocket::stream<tcp::socket>;
  using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

  Session(tcp::socket socket, Options options)
      : ws_(std::in_place_type<PlainStream>, std::move(socket)),
        options_(options),
        readTimer_(executor()),
        heartbeatTimer_(executor()) {}
  Session(tcp::socket socket, std::shared_ptr<ssl::context> tls, Options options)
      : tls_(std::move(tls)),
        ws_(std::in_place_type<TlsStream>, std::move(socket), *tls_),
        options_(options),
        readTimer_(executor()),
        heartbeatTimer_(executor()) {}

  net::any_io_executor executor() {
    return std::visit([](auto& ws) -> net::any_io_executor { return ws.get_executor(); }, ws_);
  }
  tcp::socket& socket() {
    return std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); }, ws_);
  }

  net::awaitable<Result<>> handshake(std::string authority, std::string target, std::string host) {
    if (auto* tls = std::get_if<TlsStream>(&ws_)) {
      auto& stream = tls->next_layer();
      boost::system::error_code notIp;
      net::ip::make_address(host, notIp);
      if (notIp) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());  // no SNI for an address
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(host));
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, noThrow);
      if (ec) co_return Error::from(ec).wrap("tls handshake");
    }
    auto [ec] = co_await std::visit(
        [&](auto& ws) {
          // Our own deadlines rule: the dial's limit, the pong-driven read deadline, the ping's 10 s.
          ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
          ws.read_message_max(kMaxMessageSize);
          // A client masks through this buffer: Beast's 4 KiB default cuts each relay chunk into
          // many small frames and writes.
          ws.write_buffer_bytes(kWriteBufferSize);
          ws.binary(true);
          ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) onPong();
          });
          return ws.async_handshake(authority, target, noThrow);
        },
        ws_);
    if (ec) co_return Error::from(ec).wrap("handshake");
    co_return Result<>{};
  }

  static void startHeartbeat(std::shared_ptr<Session> self) {
    auto ex = self->executor();
    net::co_spawn(ex, heartbeat(std::move(self)), logEscaped{"ws heartbeat"});
  }

  net::awaitable<Result<std::size_t>> readSome(net::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    while (message_.size() == 0) {  // an empty message carries no bytes: wait for the next one
      auto first = co_await (readMessage() || watchReadDeadline());
      if (first.index() == 1) {
        auto& missed = std::get<1>(first);
        co_return missed ? Error::from(net::error::timed_out) : missed.error();
      }
      if (auto& r = std::get<0>(first); !r) co_return r.error();
    }
    auto n = net::buffer_copy(buf, message_.data());
    message_.consume(n);
    co_return n;
  }

  net::awaitable<Result<>> writeMessage(net::const_buffer buf) {
    auto [ec, n] = co_await std::visit([&](auto& ws) { return ws.async_write(buf, noThrow); }, ws_);
    if (ec) co_return Error::from(ec).wrap("WebSocket写入失败");
    co_return Result<>{};
  }

  void close() noexcept {
    stopped_ = true;
    heartbeatTimer_.cancel();
    boost::system::error_code ignored;
    socket().close(ignored);
  }

 private:
  // Beast answers each ping with a pong of the same payload from inside the pending read, and
  // reports pongs here, also from inside it.
  void onPong() {
    pongDeadline_ = Clock::now() + options_.pongReadTimeout;
    readTimer_.cancel();  // the watchdog re-arms at the new deadline
  }

  net::awaitable<Result<>> readMessage() {
    message_.clear();
    auto [ec, n] = co_await std::visit([this](auto& ws) { return ws.async_read(message_, noThrow); }, ws_);
    if (!ec) co_return Result<>{};
    if (ec != websocket::error::closed) co_return Error::from(ec);  // a lost TCP connection (1006) included
    auto reason = std::visit([](auto& ws) { return ws.reason(); }, ws_);
    if (reason.code == websocket::close_code::going_away) co_return Error(closeText(reason), net::error::eof);
    co_return Error(closeText(reason), ec).wrap("WebSocket读取异常");
  }

  // Succeeds when the pong-driven read deadline passes; pongs move it while the read waits.
  net::awaitable<Result<>> watchReadDeadline() {
    for (;;) {
      readTimer_.expires_at(pongDeadline_);
      co_await readTimer_.async_wait(noThrow);
      auto cs = co_await net::this_coro::cancellation_state;
      if (cs.cancelled() != net::cancellation_type::none) co_return Error::from(net::error::operation_aborted);
      if (Clock::now() >= pongDeadline_) co_return Result<>{};
    }
  }

  net::awaitable<Result<>> ping() {
    auto [ec] = co_await std::visit([](auto& ws) { return ws.async_ping(websocket::ping_data{}, noThrow); }, ws_);
    if (ec) co_return Error::from(ec);
    co_return Result<>{};
  }

  // Pings are control frames: Beast lets them in between the frames of a data message being written.
  static net::awaitable<void> heartbeat(std::shared_ptr<Session> self) {
    while (!self->stopped_) {
      self->heartbeatTimer_.expires_after(self->options_.heartbeatInterval);
      co_await self->heartbeatTimer_.async_wait(noThrow);
      if (self->stopped_) break;
      auto sent = co_await withDeadline(self->ping(), Clock::now() + self->options_.pingWriteTimeout);
      if (!sent) break;
    }
  }

  std::shared_ptr<ssl::context> tls_;  // before ws_: the TLS stream uses it
  std::variant<PlainStream, TlsStream> ws_;
  Options options_;
  beast::flat_buffer message_;  // what is left of the current message
  Clock::time_point pongDeadline_ = Clock::time_point::max();
  net::steady_timer readTimer_;
  net::steady_timer heartbeatTimer_;
  bool stopped_ = false;
};

WSConnection::WSConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

WSConnection::~WSConnection() { session_->close(); }

net::any_io_executor WSConnection::executor() { return session_->executor(); }

net::awaitable<Result<>> WSConnection::shutdownSend() { co_return Result<>{}; }

void WSConnection::close() noexcept { session_->close(); }

std::string WSConnection::localAddress() const {
  boost::system::error_code ec;
  auto ep = session_->socket().local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

std::string WSConnection::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = session_->socket().remote_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

net::awaitable<Result<std::size_t>> WSConnection::doReadSome(net::mutable_buffer buf) {
  return session_->readSome(buf);
}

net::awaitable<Result<>> WSConnection::doWrite(net::const_buffer buf) { return session_->writeMessage(buf); }

WSTransport::WSTransport(std::string path, Options options)
    : path_(path.empty() ? "/" : std::move(path)),
      options_(options),
      tls_(std::make_shared<ssl::context>(ssl::context::tls_client)) {
  boost::system::error_code ignored;  // without roots every "wss://" dial fails its verification
  tls_->set_default_verify_paths(ignored);
}

WSTransport::~WSTransport() = default;

namespace {

net::awaitable<Result<std::shared_ptr<WSConnection::Session>>> openSession(WsUrl url, Options options,
                                                                           std::shared_ptr<ssl::context> tls,
                                                                           Clock::time_point deadline) {
  auto socket = co_await dialTcp(url.dialAddress, deadline);
  if (!socket) co_return socket.error();
  auto session = url.tls ? std::make_shared<WSConnection::Session>(std::move(*socket), std::move(tls), options)
                         : std::make_shared<WSConnection::Session>(std::move(*socket), options);
  auto hs = co_await withDeadline(session->handshake(url.authority, url.target, url.host), deadline);
  if (!hs) co_return hs.error();  // the session goes, and its socket with it
  co_return session;
}

}  // namespace

net::awaitable<Result<std::unique_ptr<Connection>>> WSTransport::dial(std::string address, Clock::time_point deadline) {
  auto url = parseUrl(address, path_);
  if (!url) co_return url.error().wrap("WebSocket连接失败");
  auto session = co_await openSession(std::move(*url), options_, tls_, std::min(deadline, Clock::now() + kDialTimeout));
  if (!session) co_return session.error().wrap("WebSocket连接失败");
  WSConnection::Session::startHeartbeat(*session);
  co_return std::make_unique<WSConnection>(std::move(*session));
}

}  // namespace tovan::transport::ws
