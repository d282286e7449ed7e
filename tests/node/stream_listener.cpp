// tcp, ws and h2c: a TCP acceptor, then the transport's handshake on each accepted socket.
#include <charconv>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/placement.hpp"
#include "node/kcp_listener.hpp"
#include "node/node_listener.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::testnode {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;

namespace {

// Runs from the start of reading the opening request. For h2c it also covers writing the reply,
// since the deadline is lifted only after that.
constexpr auto kHandshakeLimit = 30s;
// The core's default ws_path, used by both transports.
constexpr const char* kDefaultPath = "/api/v1/rpc/message";

// After the h2c upgrade: a plain TCP stream whose first bytes may already sit in the HTTP buffer.
class PrefixedStream : public transport::TcpStream {
 public:
  // The prefix must be the bytes that came off the socket just before whatever it still holds, or
  // the stream would be out of order.
  PrefixedStream(tcp::socket socket, std::string prefix) : TcpStream(std::move(socket)), prefix_(std::move(prefix)) {}

 protected:
  // Hands out the prefix before touching the socket and never mixes the two in one read. With 10
  // bytes of prefix and a 4-byte buffer, the reads give 4, 4 and 2 bytes, and the next one goes to
  // the socket.
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override {
    if (off_ < prefix_.size()) {
      std::size_t n = net::buffer_copy(buf, net::buffer(prefix_.data() + off_, prefix_.size() - off_));
      off_ += n;
      co_return n;
    }
    co_return co_await TcpStream::doReadSome(buf);
  }

 private:
  std::string prefix_;
  std::size_t off_ = 0;
};

// The node's side of a WebSocket: each message's payload is stream bytes, in either direction.
class WsServerConnection : public transport::Connection, public MessageView {
 public:
  WsServerConnection(websocket::stream<beast::tcp_stream> ws, ViolationSink violation)
      : ws_(std::move(ws)), violation_(std::move(violation)) {}

  net::any_io_executor executor() override { return ws_.get_executor(); }

  net::awaitable<Result<>> shutdownSend() override {
    // WebSocket has no half-close: the close frame ends both directions, and Beast drops what
    // the client still sends after it (the relay waits for the client to go quiet first).
    // 1001: the client reads any other close code as a failure, not as the end.
    if (closing_) co_return Result<>{};
    // Set before the wait, so a second call made while the close is under way returns at once
    // instead of starting another. That early success does not mean the close has finished.
    closing_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::going_away, noThrow);
    // A connection that is already closed, or one cut by close() meanwhile, has ended as wanted
    // and counts as success.
    if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted) co_return Error::from(ec);
    co_return Result<>{};
  }

  // Drops the TCP socket without sending a close frame; operations still waiting on it end with an
  // error.
  void close() noexcept override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::string localAddress() const override { return endpointOf(true); }
  std::string remoteAddress() const override { return endpointOf(false); }

  // Goes up once a message has been read in full, before its first byte is handed out.
  std::uint64_t messagesStarted() const override { return messages_; }
  // Also true before the first message, when both sides are 0.
  bool atMessageEnd() const override { return off_ == in_.size(); }

 protected:
  // Hands out at most one message per call and never joins two, so atMessageEnd() can tell after a
  // read whether it stopped on a boundary. A 100-byte message read through a 60-byte buffer gives
  // 60, then 40.
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override {
    // A loop and not a plain test, because an empty message leaves nothing to return: it is
    // counted, and the next one is awaited.
    while (off_ == in_.size()) {
      in_.clear();
      off_ = 0;
      beast::flat_buffer msg;
      auto [ec, n] = co_await ws_.async_read(msg, noThrow);
      // The client's close frame is turned into the end-of-file error, so callers see the same end
      // as on a TCP stream.
      if (ec == websocket::error::closed) co_return Error::from(net::error::eof);
      if (ec) co_return Error::from(ec);
      ++messages_;
      // The text message is reported, but its bytes are still passed on as stream data.
      if (ws_.got_text()) violation_("text message from the client; the tunnel sends binary messages");
      in_.resize(n);
      net::buffer_copy(net::buffer(in_), msg.data());
    }
    std::size_t n = net::buffer_copy(buf, net::buffer(in_.data() + off_, in_.size() - off_));
    off_ += n;
    co_return n;
  }

  // Each call sends one whole message. Beast allows a single write at a time, so the next must
  // wait until this one completes.
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override {
    auto [ec, n] = co_await ws_.async_write(buf, noThrow);
    if (ec) co_return Error::from(ec);
    co_return Result<>{};
  }

 private:
  // Gives an empty string when the socket has no such endpoint, for instance after it was closed.
  std::string endpointOf(bool local) const {
    boost::system::error_code ec;
    auto& s = beast::get_lowest_layer(ws_).socket();
    auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
    return ec ? std::string() : transport::endpointText(ep);
  }

  websocket::stream<beast::tcp_stream> ws_;
  ViolationSink violation_;
  // The current message; off_ counts how much of it has been handed out and never passes its size.
  // The two are reset together.
  std::string in_;
  std::size_t off_ = 0;
  std::uint64_t messages_ = 0;
  bool closing_ = false;
};

class StreamListener : public NodeListener {
 public:
  // The acceptor gets a strand of its own, while ex_ stays the plain executor so that run() can
  // compare it with the given ones.
  StreamListener(net::any_io_executor ex, ListenerOptions options, ViolationSink violation)
      : ex_(ex), acceptor_(net::make_strand(ex)), options_(std::move(options)), violation_(std::move(violation)) {}

  Result<std::uint16_t> listen(const std::string& address) override {
    auto at = parseListenAddress(address);
    if (!at) return at.error();
    tcp::endpoint ep(at->first, at->second);
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    // Has to come between open and bind: the option needs an open socket and is consulted when
    // binding. Each step runs only if the ones before it succeeded, so ec keeps the first failure.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error::from(ec).wrap(fmt::format("listen {}", address));
    // Asked of the socket and not taken from ep, since port 0 lets the system choose.
    return acceptor_.local_endpoint().port();
  }

  net::awaitable<void> run(ServeFn serve) override {
    // Keeps the listener, and with it the acceptor and options_, alive for as long as this
    // coroutine runs.
    auto self = shared_from_this();
    const auto& placed = options_.connectionExecutors;
    ConnectionPlacer placer(placed.empty() ? std::vector{ex_} : placed);
    // The acceptor's own executor, when it is one of them, keeps what comes while the rest are idle.
    std::size_t own = placer.size();
    // If nothing matches, own stays at placer.size(), one past the last index. When no executors
    // were given, the single entry is ex_ itself and own becomes 0.
    for (std::size_t i = 0; i < placer.size(); ++i)
      if (placer.executor(i) == ex_) own = i;
    for (;;) {
      // Given executors are each run by one thread alone; the node's own may be run by several.
      auto [ec, sock, lease] = co_await acceptPlaced(acceptor_, placer, own, placed.empty());
      // The second test catches an accept that had already completed when close() ran and so does
      // not report an abort. A socket obtained that way is dropped.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (ec) {
        co_await sleepFor(100ms);  // out of descriptors: don't spin
        continue;
      }
      // Fetched in a statement of its own because the call below moves sock away, and the order in
      // which arguments are evaluated is not fixed.
      auto ex = sock.get_executor();
      // The coroutine takes the options, the sink and serve by value, so a connection may outlive
      // the listener.
      net::co_spawn(ex, upgradeAndServe(std::move(sock), std::move(lease), options_, violation_, serve),
                    logEscaped("test node connection"));
    }
  }

  void close() override {
    // Closes on the acceptor's executor, so close() returns before it has happened; the captured
    // self keeps the listener alive until then. Connections already accepted are not touched.
    net::post(acceptor_.get_executor(), [self = shared_from_this(), this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }

 private:
  // The lease counts the connection on its thread until it ends.
  static net::awaitable<void> upgradeAndServe(tcp::socket sock, ConnectionPlacer::Lease, ListenerOptions options,
                                              ViolationSink violation, ServeFn serve) {
    // Turns off Nagle's algorithm, so small writes are not held back to wait for an
    // acknowledgement.
    sock.set_option(tcp::no_delay(true));
    ConnectionPtr conn;
    if (options.protocol == "tcp") {
      conn = std::make_shared<transport::TcpStream>(std::move(sock));
    } else if (options.protocol == "ws") {
      // Both HTTP handshakes return null when they fail or refuse the client, and serve is then
      // never called. The last branch means h2c, as makeListener builds this class for three
      // protocol names only.
      conn = co_await acceptWebSocket(std::move(sock), options, violation);
    } else {
      conn = co_await acceptH2c(std::move(sock), options, violation);
    }
    if (conn) co_await serve(std::move(conn));
  }

  // Everything the client's opening request carries beyond the fields named is a deviation.
  static void checkFields(const http::request<http::empty_body>& req, std::initializer_list<std::string_view> allowed,
                          const ViolationSink& violation, const char* what) {
    // Reports one violation per unexpected field and lets the request go on. Names are compared
    // without regard to case, as HTTP demands; a missing field is not noticed here.
    for (auto& f : req) {
      bool ok = false;
      for (auto a : allowed) ok = ok || beast::iequals(f.name_string(), a);
      if (!ok) violation(fmt::format("{} request carries an unexpected header {}", what, std::string(f.name_string())));
    }
  }

  // The client's opening HTTP request, which ws and h2c both begin with.
  struct OpeningRequest {
    beast::tcp_stream stream;
    beast::flat_buffer buf;  // may already hold bytes the client sent behind the request
    http::request<http::empty_body> req;
  };

  // Any failure, the time limit included, gives nullopt without a violation, and the socket closes
  // as the local stream is destroyed. On success the stream and buffer travel together, because
  // bytes read too far exist only in the buffer.
  static net::awaitable<std::optional<OpeningRequest>> readOpeningRequest(tcp::socket sock) {
    OpeningRequest o{beast::tcp_stream(std::move(sock)), {}, {}};
    o.stream.expires_after(kHandshakeLimit);
    auto [ec, n] = co_await http::async_read(o.stream, o.buf, o.req, noThrow);
    if (ec) co_return std::nullopt;
    co_return std::move(o);
  }

  static std::string pathFor(const ListenerOptions& options) {
    return options.path.empty() ? kDefaultPath : options.path;
  }

  static net::awaitable<ConnectionPtr> acceptWebSocket(tcp::socket sock, ListenerOptions options,
                                                       ViolationSink violation) {
    auto opening = co_await readOpeningRequest(std::move(sock));
    if (!opening) co_return nullptr;
    auto& [stream, buf, req] = *opening;
    const std::string path = pathFor(options);
    // The target is compared whole, so the right path with a query string behind it is refused as
    // well.
    if (req.target() != path || !websocket::is_upgrade(req)) {
      violation(fmt::format("websocket request for {} (want {}), upgrade {}", std::string(req.target()), path,
                            websocket::is_upgrade(req)));
      // Both mismatches get the same 404. The result of the write does not matter, as the
      // connection is dropped either way.
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.prepare_payload();
      co_await http::async_write(stream, res, noThrow);
      co_return nullptr;
    }
    checkFields(req, {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "User-Agent"},
                violation, "websocket");
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Lifts the limit set while reading the request. Left in place it would cut the tunnel 30
    // seconds after it was set; the WebSocket layer's own timeouts, set next, take over.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Applies to what the node sends: its messages carry raw stream bytes, which need not be valid
    // UTF-8 as a text message must be.
    ws.binary(true);
    ws.auto_fragment(false);  // one frame per relay chunk, not one per 4 KiB
    // Passes in the request that was already read, since it is no longer on the socket to be read
    // again.
    auto [aec] = co_await ws.async_accept(req, noThrow);
    if (aec) co_return nullptr;
    co_return std::make_shared<WsServerConnection>(std::move(ws), violation);
  }

  static net::awaitable<ConnectionPtr> acceptH2c(tcp::socket sock, ListenerOptions options, ViolationSink violation) {
    auto opening = co_await readOpeningRequest(std::move(sock));
    if (!opening) co_return nullptr;
    auto& [stream, buf, req] = *opening;
    const std::string path = pathFor(options);
    // A view into req, valid as long as the request is neither changed nor destroyed.
    auto host = req[http::field::host];
    // HTTP2-Settings must be present but empty; find() is needed because req[] gives an empty text
    // for a missing field too. The test for an empty host must stand before host.front(). A
    // deviation is only reported: the reply below is sent all the same. Version 11 is Beast's
    // number for HTTP/1.1.
    if (req.method() != http::verb::get || req.target() != path || req.version() != 11 ||
        req[http::field::connection] != "Upgrade, HTTP2-Settings" || req[http::field::upgrade] != "h2c" ||
        req.find("HTTP2-Settings") == req.end() || !req["HTTP2-Settings"].empty() || host.empty() ||
        host.front() == '[') {
      violation(fmt::format("h2c upgrade request deviates: {} {} Host \"{}\" Connection \"{}\" Upgrade \"{}\"",
                            std::string(req.method_string()), std::string(req.target()), std::string(host),
                            std::string(req[http::field::connection]), std::string(req[http::field::upgrade])));
    }
    checkFields(req, {"Host", "Connection", "Upgrade", "HTTP2-Settings"}, violation, "h2c");
    std::string head;
    if (options.h2cStatus == 101) {
      head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
    } else {
      // Content-Length: 0 tells the client that the refusal ends with its headers, so it need not
      // wait for a body.
      head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\n\r\n", options.h2cStatus,
                         std::string(http::obsolete_reason(static_cast<http::status>(options.h2cStatus))));
    }
    head += options.h2cEarlyBytes;  // one write, so the client may well see both in one segment
    // The buffer only points at head, which must stay unchanged until the write completes.
    auto [wec, wn] = co_await net::async_write(stream, net::buffer(head), noThrow);
    // A refusal ends here, after the client has been sent its status.
    if (wec || options.h2cStatus != 101) co_return nullptr;
    // Bytes the client sent behind its request already sit in buf.
    std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
    // The tunnel that follows has no time limit, so the one for the handshake ends here.
    stream.expires_never();
    co_return std::make_shared<PrefixedStream>(stream.release_socket(), std::move(rest));
  }

  net::any_io_executor ex_;
  tcp::acceptor acceptor_;
  ListenerOptions options_;
  ViolationSink violation_;
};

}  // namespace

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:8443"
// gives "[::1]", then "::1" without its brackets, and port 8443. Host names are not looked up, so
// "localhost:80" is an error.
Result<std::pair<net::ip::address, std::uint16_t>> parseListenAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error(fmt::format("listen address {} has no port", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return Error::from(ec).wrap(fmt::format("listen address {}", address));
  std::uint16_t port = 0;
  auto portText = std::string_view(address).substr(colon + 1);
  // Parsing into 16 bits makes 65536 an error by itself. "80x" stops early, which the test on end
  // catches, and an empty port text fails as no number. Port 0 is valid and leaves the choice to
  // the system.
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size())
    return Error(fmt::format("listen address {}: bad port", address));
  return std::pair{ip, port};
}

// The socket must not be open yet. After a failed bind it stays open, and closing it is left to
// its owner.
Result<std::uint16_t> bindUdp(net::ip::udp::socket& socket, const std::string& address) {
  auto at = parseListenAddress(address);
  if (!at) return at.error();
  net::ip::udp::endpoint ep(at->first, at->second);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return Error::from(ec).wrap(fmt::format("listen udp {}", address));
  return socket.local_endpoint().port();
}

std::shared_ptr<NodeListener> makeListener(net::any_io_executor ex, ListenerOptions options, ViolationSink violation) {
  if (options.protocol == "tcp" || options.protocol == "ws" || options.protocol == "h2c")
    return std::make_shared<StreamListener>(std::move(ex), std::move(options), std::move(violation));
  if (options.protocol == "kcp") return makeKcpListener(std::move(ex), std::move(options), std::move(violation));
  // The QUIC listener takes no sink, so violation goes unused here.
  if (options.protocol == "quic") return makeQuicListener(std::move(ex), std::move(options));
  return nullptr;
}

}  // namespace tovan::testnode
