#include "http_proxy/http_proxy.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "common/console_test_util.hpp"
#include "http_proxy/http_proxy_test_util.hpp"
#include "socks5_test_server.hpp"
#include "test_util.hpp"

namespace tirnel::http_proxy {
namespace {

using net::ip::tcp;
using testing::Origin;
using testing::Socks5TestServer;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;

// The converter's runtime: a small multi-threaded io_context, as the client runs it.
// A client started again right after proxied traffic finds the converter's earlier connections
// in TIME_WAIT on the port; it must still listen there, while a live listener keeps the port.
TEST(BindHttpProxy, ListensAgainOverClosedConnectionsButNotBesideALiveListener) {
  // No thread runs this context: the bind, connect, accept and read below are all blocking calls
  // that need no run().
  net::io_context io;
  auto first = bind_http_proxy(io.get_executor(), HttpProxy{"127.0.0.1:1", 0});
  ASSERT_TRUE(first) << first.error().message();
  const auto port = first->local_endpoint().port();
  {
    tcp::socket client(io);
    client.connect(first->local_endpoint());
    tcp::socket served = first->accept();
    served.close();  // the converter's side closes first: its end waits in TIME_WAIT
    char byte;
    boost::system::error_code ec;
    // Waiting for the end of stream proves the converter side's close arrived first. The client's
    // own close at the end of this block then completes the exchange and leaves the other end in
    // TIME_WAIT.
    client.read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
  // The first listener is still open here, so the same port must be refused.
  auto beside = bind_http_proxy(io.get_executor(), HttpProxy{"127.0.0.1:1", port});
  EXPECT_FALSE(beside) << "a second listener took the port";
  first->close();
  // With the listener closed, only the finished connection still refers to the port, and that must
  // not block a new bind.
  auto again = bind_http_proxy(io.get_executor(), HttpProxy{"127.0.0.1:1", port});
  EXPECT_TRUE(again) << again.error().message();
}

class Runtime {
 public:
  Runtime() {
    // Two threads run the same context, so handlers of different connections may run at the same
    // time, as they can in a multi-threaded client.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    // Ends run() even though accepts and reads are still pending; their coroutines are destroyed
    // together with io_, after the threads have been joined.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& io() { return io_; }

 private:
  net::io_context io_;
  // Without this guard run() would return at once, because the threads start before a test has
  // posted its first task.
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A converter on an ephemeral port, apart from the process-wide one.
class Converter {
 public:
  explicit Converter(std::uint16_t socks_port)
      : settings_(std::make_shared<const HttpProxy>(HttpProxy{fmt::format("127.0.0.1:{}", socks_port), 0})) {
    // Port 0 asks for an ephemeral port, which keeps tests from colliding with each other or with
    // a running client.
    auto acceptor = bind_http_proxy(runtime_.io().get_executor(), *settings_);
    EXPECT_TRUE(acceptor) << (acceptor ? "" : acceptor.error().message());
    port_ = acceptor->local_endpoint().port();
    // The task holds its own reference to the settings. It needs one, since settings_ is destroyed
    // before runtime_, whose threads may still be serving.
    net::co_spawn(runtime_.io(), serve_http_proxy(std::move(*acceptor), settings_), net::detached);
  }
  std::uint16_t port() const { return port_; }

 private:
  // First member, so it is destroyed last and its threads outlive the other fields.
  Runtime runtime_;
  std::shared_ptr<const HttpProxy> settings_;
  std::uint16_t port_ = 0;
};

// A blocking client with a receive limit, so a missing reply fails instead of hanging.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    sock_.connect({net::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { net::write(sock_, net::buffer(bytes.data(), bytes.size())); }
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    std::size_t got = net::read(sock_, net::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Everything until the converter's end of the stream.
  std::string read_all() {
    std::string out;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = sock_.read_some(net::buffer(buf), ec);
      if (ec) return out;
      out.append(buf.data(), n);
    }
  }
  void shutdown_send() { sock_.shutdown(tcp::socket::shutdown_send); }
  tcp::socket& socket() { return sock_; }

 private:
  net::io_context io_;
  tcp::socket sock_{io_};
};

// Echoes what it gets; at the client's end it says "<EOF>" and ends too.
class EchoServer {
 public:
  EchoServer() {
    acceptor_.listen();
    net::co_spawn(io_, accept(), net::detached);
    // A single thread runs the accept loop and all echo tasks, so they need no lock between them.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Completions hand back the error code as the first tuple element instead of throwing, so a
  // closed peer is an ordinary branch.
  static constexpr auto noThrow = net::as_tuple(net::use_awaitable);
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(noThrow);
      if (ec) co_return;
      net::co_spawn(io_, echo(std::move(sock)), net::detached);
    }
  }
  static net::awaitable<void> echo(tcp::socket sock) {
    std::array<char, 8192> buf;
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
      // The client's end of stream arrives as an error too, and leads to the marker below rather
      // than to an exit.
      if (ec) break;
      auto [wec, w] = co_await net::async_write(sock, net::buffer(buf.data(), n), noThrow);
      if (wec) co_return;
    }
    // The marker can only arrive if the half-close travelled to this server and the opposite
    // direction stayed open afterwards.
    co_await net::async_write(sock, net::buffer(std::string_view("<EOF>")), noThrow);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }
  net::io_context io_;
  // Bound while the members are built, so port() is valid as soon as the constructor returns.
  tcp::acceptor acceptor_{io_, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

// A client that reads whole responses, however the converter's writes split them.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : client_(port) {}
  void send(std::string_view bytes) { client_.send(bytes); }
  void shutdown_send() { client_.shutdown_send(); }
  // The next response, its body read by its length; for a HEAD request, none. Empty status on a failure.
  http::response<http::string_body> response(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    beast::error_code ec;
    http::read(client_.socket(), buf_, p, ec);
    if (ec) return {};
    return p.release();
  }
  // What is left before the end of the stream.
  std::string rest() {
    std::string out = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return out + client_.read_all();
  }

 private:
  Client client_;
  beast::flat_buffer buf_;
};

// The replies are compared byte for byte and without further headers, so a change to the
// converter's wording fails these tests.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";

std::string raw_ipv4(std::string_view text) {
  auto b = net::ip::make_address_v4(text).to_bytes();
  return std::string(b.begin(), b.end());
}

TEST(HttpProxy, ConnectOpensATunnelWithTheExactReply) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  console::CapturedLines lines;
  Client c(converter.port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  EXPECT_EQ(c.read(kEstablished.size()), kEstablished);
  c.send("ping");
  EXPECT_EQ(c.read(4), "ping");
  ASSERT_EQ(socks.requests().size(), 1u);
  // In SOCKS5, address type 1 is IPv4, 3 a domain name and 4 IPv6; the name goes out unresolved,
  // for the far side to look up.
  EXPECT_EQ(socks.requests()[0].address_type, 3);
  EXPECT_EQ(socks.requests()[0].address, "example.com");
  EXPECT_EQ(socks.requests()[0].port, 443);
  // Closing our sending side reaches the target, and what it still sends reaches us.
  c.shutdown_send();
  EXPECT_EQ(c.read_all(), "<EOF>");
  EXPECT_TRUE(lines.err().empty());
}

TEST(HttpProxy, ConnectTargetsReachTheSocksServerAsTheirAddressType) {
  struct Case {
    std::string target;
    std::uint8_t type;
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"example.com", 3, "example.com", 443},
      {"example.com:+8080", 3, "example.com", 8080},
      {"example.com:70000", 3, "example.com", 443},
      {"10.1.2.3:8443", 1, raw_ipv4("10.1.2.3"), 8443},
      {"[::1]:443", 3, "[::1]", 443},  // brackets and all, as a name
      {"010.1.2.3:80", 3, "010.1.2.3", 80},
      {std::string(255, 'a') + ":443", 3, std::string(255, 'a'), 443},
  };
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  for (const auto& c : cases) {
    Client client(converter.port());
    client.send("CONNECT " + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read(kEstablished.size()), kEstablished) << c.target;
    // The established reply has already been read, and it follows the SOCKS exchange, so the last
    // record belongs to this case.
    auto seen = socks.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().address_type, c.type) << c.target;
    EXPECT_EQ(seen.back().address, c.address) << c.target;
    EXPECT_EQ(seen.back().port, c.port) << c.target;
  }
}

TEST(HttpProxy, ConnectIpv6LiteralGoesAsAnIpv6Address) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  Client c(converter.port());
  c.send("CONNECT ::1:443 HTTP/1.1\r\n\r\n");  // the last colon splits: host "::1"
  EXPECT_EQ(c.read(kEstablished.size()), kEstablished);
  ASSERT_EQ(socks.requests().size(), 1u);
  EXPECT_EQ(socks.requests()[0].address_type, 4);
  // The address is expected as 16 raw bytes: fifteen zeros and a one for ::1.
  EXPECT_EQ(socks.requests()[0].address, std::string(15, '\0') + "\x01");
}

TEST(HttpProxy, BytesBehindTheConnectHeadReachTheTarget) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  // A TLS ClientHello often rides in the same segment as the head.
  std::string hello = testing::pseudoRandom(3000, 7);
  Client c(converter.port());
  // The head is 55 bytes and the payload 3000, so one read of 8192 bytes can bring both; the
  // payload must then be passed on, not dropped with the head.
  c.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n" + hello);
  EXPECT_EQ(c.read(kEstablished.size()), kEstablished);
  // The echo returns what the target received, so equality shows that the bytes arrived whole and
  // in order.
  EXPECT_EQ(c.read(hello.size()), hello);
}

TEST(HttpProxy, TheRestOfAConnectHeadInALaterReadIsTunnelData) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  Client c(converter.port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\n");
  // Reading the reply before sending more guarantees that the converter decided on the request
  // line alone and sees the rest in a later read.
  EXPECT_EQ(c.read(kEstablished.size()), kEstablished);
  c.send("Host: example.com\r\n\r\nDATA");
  // 17 bytes of header, 4 of line ends and 4 of DATA make 25: the late header lines come back
  // untouched, as tunnel payload.
  EXPECT_EQ(c.read(25), "Host: example.com\r\n\r\nDATA");
}

TEST(HttpProxy, ShortOrEmptyRequestLinesCloseWithoutAReply) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  console::CapturedLines lines;
  // The first and third request lines have two parts instead of three, and the second request
  // starts with an empty line. None of them gets as far as a target.
  for (std::string_view request : {"CONNECT example.com:443\r\n\r\n", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
                                   "GET /only-two-parts"}) {
    Client c(converter.port());
    c.send(request);
    EXPECT_EQ(c.read_all(), "") << request;
  }
  {  // closed before sending anything
    Client c(converter.port());
    c.shutdown_send();
    EXPECT_EQ(c.read_all(), "");
  }
  // The requests are dropped before the SOCKS server is contacted, and nothing is printed for
  // them.
  EXPECT_EQ(socks.connections(), 0u);
  EXPECT_TRUE(lines.out().empty());
  EXPECT_TRUE(lines.err().empty());
}

TEST(HttpProxy, PlainRequestsGoToTheirHostLine) {
  struct Case {
    std::string head;
    std::string address;
    std::uint16_t port;
  } cases[] = {
      {"GET http://other.example:9/x HTTP/1.1\r\nHOST: example.com:8080\r\n\r\n", "example.com", 8080},
      {"GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n", "example.com", 80},
      {"GET ftp://x/ HTTP/1.1\r\nhost:  10.0.0.1:81 \r\n\r\n", raw_ipv4("10.0.0.1"), 81},
      {"connect example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "example.com", 443},
  };
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  for (const auto& c : cases) {
    Client client(converter.port());
    client.send(c.head);
    // The request line and every header as sent, nothing added.
    EXPECT_EQ(client.read(c.head.size()), c.head);
    auto seen = socks.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().address, c.address) << c.head;
    EXPECT_EQ(seen.back().port, c.port) << c.head;
  }
}

// A Host line that is absent, empty or all blanks leaves no destination, so the converter answers
// by itself without opening a SOCKS connection.
TEST(HttpProxy, PlainRequestWithoutAHostGetsExactly400) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  console::CapturedLines lines;
  for (std::string_view request : {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "GET / HTTP/1.1\r\nHost:\r\n\r\n",
                                   "GET / HTTP/1.1\r\nHost:   \r\n\r\n"}) {
    Client c(converter.port());
    c.send(request);
    EXPECT_EQ(c.read_all(), kBadRequest) << request;
  }
  EXPECT_EQ(socks.connections(), 0u);
  EXPECT_TRUE(lines.out().empty());
  EXPECT_TRUE(lines.err().empty());
}

TEST(HttpProxy, ALargeRequestArrivesWhole) {
  EchoServer echo;
  Socks5TestServer socks(echo.port());
  Converter converter(socks.port());
  // A 20 kB head: far more than the first read of 8192 bytes.
  std::string head = "POST /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5000\r\n";
  while (head.size() < 20000) head += fmt::format("X-Filler-{}: {}\r\n", head.size(), std::string(60, 'f'));
  head += "\r\n";
  std::string request = head + testing::pseudoRandom(5000, 3);
  Client c(converter.port());
  c.send(request);
  EXPECT_EQ(c.read(request.size()), request);
}

// Keep-alive requests for two hosts on one client connection: each reaches the host it names,
// the second over a SOCKS5 connection of its own, and each byte for byte as sent.
TEST(HttpProxyKeepAlive, EachRequestReachesTheHostItNames) {
  Origin a("A"), b("B");
  Socks5TestServer socks;
  Converter converter(socks.port());
  console::CapturedLines lines;
  std::string to_a = fmt::format("GET http://{0}/a HTTP/1.1\r\nHost: {0}\r\nCookie: for=a\r\n\r\n", a.host());
  std::string to_b = fmt::format("GET http://{0}/b HTTP/1.1\r\nHost: {0}\r\nCookie: for=b\r\n\r\n", b.host());
  std::string back_to_a = fmt::format("GET /c HTTP/1.1\r\nHost: {}\r\n\r\n", a.host());
  HttpClient c(converter.port());
  c.send(to_a);
  EXPECT_EQ(c.response().body(), a.answer(fmt::format("http://{}/a", a.host())));
  c.send(to_b);
  EXPECT_EQ(c.response().body(), b.answer(fmt::format("http://{}/b", b.host())));
  c.send(back_to_a);
  EXPECT_EQ(c.response().body(), a.answer("/c"));
  c.shutdown_send();
  EXPECT_EQ(c.rest(), "");
  ASSERT_EQ(a.seen().size(), 2u);
  EXPECT_EQ(a.seen()[0].raw, to_a);
  EXPECT_EQ(a.seen()[1].raw, back_to_a);
  ASSERT_EQ(b.seen().size(), 1u);
  EXPECT_EQ(b.seen()[0].raw, to_b);
  EXPECT_EQ(socks.requests().size(), 3u);
  EXPECT_TRUE(lines.err().empty());
}

// Requests sent all at once, the second one for another host: the converter holds it back until
// the first host has answered, and the answers come in the order asked.
TEST(HttpProxyKeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  Origin a("A"), b("B");
  Socks5TestServer socks;
  Converter converter(socks.port());
  std::vector<std::pair<std::string, std::string>> asked = {  // (host, target)
      {a.host(), "/1"}, {a.host(), "/2"}, {a.host(), "/head"}, {a.host(), "/3"}, {b.host(), "/4"}, {b.host(), "/5"}};
  std::string all;
  for (const auto& [host, target] : asked)
    all += fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n\r\n", target == "/head" ? "HEAD" : "GET", target, host);
  HttpClient c(converter.port());
  c.send(all);
  for (const auto& [host, target] : asked) {
    auto r = c.response(target == "/head");
    EXPECT_EQ(r.result_int(), 200) << target;
    EXPECT_EQ(r.body(), target == "/head" ? "" : (host == a.host() ? a : b).answer(target)) << target;
  }
  EXPECT_EQ(a.seen().size(), 4u);
  EXPECT_EQ(b.seen().size(), 2u);
  for (const auto& seen : a.seen()) EXPECT_EQ(seen.connection, 0) << "one connection per host";
  EXPECT_EQ(socks.requests().size(), 2u);
}

// Request bodies by length and in chunks, each followed by a request for another host: the body
// reaches its own host whole, and nothing of it the next one.
TEST(HttpProxyKeepAlive, BodiesEndWhereTheirRequestSaysAndTheNextGoesOn) {
  std::string big = testing::pseudoRandom(100 * 1024, 9);  // more than one 8 KiB read
  std::string chunked_body = "6\r\nchunk1\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> body_parts;  // sent one write each
    std::string want_body;
  } cases[] = {
      {"content length over 8 KiB", "POST /up HTTP/1.1\r\nHost: {}\r\nContent-Length: 102400\r\n\r\n",
       {big.substr(0, 3000), big.substr(3000)}, big},
      {"chunked", "POST /up HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
       {chunked_body.substr(0, 9), chunked_body.substr(9, 20), chunked_body.substr(29)}, "chunk10123456789"},
      {"chunked, in the same write as the next request",
       "POST /up HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n", {chunked_body}, "chunk10123456789"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Origin a("A"), b("B");
    Socks5TestServer socks;
    Converter converter(socks.port());
    HttpClient c(converter.port());
    std::string head = fmt::format(fmt::runtime(k.head), a.host());
    std::string next = fmt::format("GET /next HTTP/1.1\r\nHost: {}\r\n\r\n", b.host());
    c.send(head);
    for (std::size_t i = 0; i < k.body_parts.size(); ++i) {
      bool last = i + 1 == k.body_parts.size();
      c.send(last && k.body_parts.size() == 1 ? k.body_parts[i] + next : k.body_parts[i]);
    }
    if (k.body_parts.size() > 1) c.send(next);
    EXPECT_EQ(c.response().body(), a.answer("/up"));
    EXPECT_EQ(c.response().body(), b.answer("/next"));
    ASSERT_EQ(a.seen().size(), 1u);
    EXPECT_EQ(a.seen()[0].body, k.want_body);
    std::string sent = head;
    for (const auto& part : k.body_parts) sent += part;
    EXPECT_EQ(a.seen()[0].raw, sent);
    ASSERT_EQ(b.seen().size(), 1u);
    EXPECT_EQ(b.seen()[0].raw, next);
  }
}

// The ends pass on as half-closes: a client that closes its sending side after its request still
// gets the whole answer; an origin that answers and ends before the body is in still gets the rest.
TEST(HttpProxyKeepAlive, HalfClosesPassOnEitherWay) {
  {
    Origin a("A", Origin::Mode::kAnswer, 2 << 20);
    Socks5TestServer socks;
    Converter converter(socks.port());
    HttpClient c(converter.port());
    c.send(fmt::format("GET /big HTTP/1.1\r\nHost: {}\r\n\r\n", a.host()));
    c.shutdown_send();
    EXPECT_EQ(testing::sha256(c.response().body()), testing::sha256(a.answer("/big")));
    EXPECT_EQ(c.rest(), "");
  }
  {
    Origin a("A", Origin::Mode::kAnswerEarlyThenHalfClose);
    Socks5TestServer socks;
    Converter converter(socks.port());
    HttpClient c(converter.port());
    std::string body = testing::pseudoRandom(64 * 1024, 4);
    c.send(fmt::format("POST /early HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", a.host(), body.size()) +
           body.substr(0, 100));
    EXPECT_EQ(c.response().body(), a.answer("/early"));
    std::this_thread::sleep_for(50ms);  // the origin's end reaches the converter before the rest
    c.send(body.substr(100));
    c.shutdown_send();
    for (int i = 0; i < 200 && a.seen().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(a.seen().size(), 1u);
    EXPECT_EQ(a.seen()[0].body, body);
  }
}

// Answers in every shape a server may give are counted right: the next request, for another host,
// goes on once the answer is through, and an answer that ends with the connection reaches the
// client with that end; after a 101 the bytes are the new protocol's, both ways.
TEST(HttpProxyKeepAlive, AnswersOfEveryShapeAreCounted) {
  struct Case {
    const char* name;
    std::string request;  // to the scripted origin; "{}" is its host
    std::string reply;    // what the origin sends back, in two writes split at "|"
    bool then_close;      // the origin ends after the reply
    std::string client_gets;  // all the client reads before the next request's answer or the end
  } cases[] = {
      {"interim then final", "POST /p HTTP/1.1\r\nHost: {}\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\n|HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfin", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfin"},
      {"chunked", "GET /c HTTP/1.1\r\nHost: {}\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab|cd\r\n0\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
      {"no content", "DELETE /d HTTP/1.1\r\nHost: {}\r\n\r\n", "HTTP/1.1 204 No Content\r\n|\r\n", false,
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"head", "HEAD /h HTTP/1.1\r\nHost: {}\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n|\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n"},
      {"until the end", "GET /old HTTP/1.1\r\nHost: {}\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nall of |it", true,
       "HTTP/1.0 200 OK\r\n\r\nall of it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    net::io_context io;
    tcp::acceptor scripted(io, {net::ip::make_address("127.0.0.1"), 0});
    const std::string host = fmt::format("127.0.0.1:{}", scripted.local_endpoint().port());
    const std::string request = fmt::format(fmt::runtime(k.request), host);
    std::string origin_got;
    std::thread origin([&] {
      tcp::socket s(io);
      scripted.accept(s);
      timeval tv{10, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      origin_got.resize(request.size());
      boost::system::error_code ec;
      net::read(s, net::buffer(origin_got), ec);
      auto bar = k.reply.find('|');
      net::write(s, net::buffer(k.reply.substr(0, bar)), ec);
      std::this_thread::sleep_for(20ms);  // the two parts in reads of their own
      net::write(s, net::buffer(k.reply.substr(bar + 1)), ec);
      if (k.then_close) return;
      char byte;
      s.read_some(net::buffer(&byte, 1), ec);  // held open until the converter lets go
    });
    Origin b("B");
    Socks5TestServer socks;
    Converter converter(socks.port());
    Client c(converter.port());
    c.send(request);
    EXPECT_EQ(c.read(k.client_gets.size()), k.client_gets);
    if (k.then_close) {
      EXPECT_EQ(c.read_all(), "") << "the end of the answer reaches the client";
    } else {
      std::string next = fmt::format("GET /b HTTP/1.1\r\nHost: {}\r\n\r\n", b.host());
      c.send(next);
      std::string answer = b.answer("/b");
      std::string want = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", answer.size(), answer);
      EXPECT_EQ(c.read(want.size()), want);
    }
    c.shutdown_send();
    origin.join();
    EXPECT_EQ(origin_got, request);
  }
}

// After "101 Switching Protocols" the connection is a tunnel for the new protocol.
TEST(HttpProxyKeepAlive, AnUpgradedConnectionCarriesBytesBothWays) {
  net::io_context io;
  tcp::acceptor scripted(io, {net::ip::make_address("127.0.0.1"), 0});
  std::thread origin([&] {
    tcp::socket s(io);
    scripted.accept(s);
    std::string head;
    char byte;
    boost::system::error_code ec;
    while (!head.ends_with("\r\n\r\n") && !ec && head.size() < 4096) {
      s.read_some(net::buffer(&byte, 1), ec);
      head += byte;
    }
    net::write(s, net::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")), ec);
    std::array<char, 256> buf;
    for (int i = 0; i < 1000 && !ec; ++i) {  // echoes the new protocol's bytes until the end
      std::size_t n = s.read_some(net::buffer(buf), ec);
      if (!ec) net::write(s, net::buffer(buf.data(), n), ec);
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
  });
  Socks5TestServer socks;
  Converter converter(socks.port());
  Client c(converter.port());
  std::string_view switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n";
  c.send(fmt::format("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n",
                     scripted.local_endpoint().port()));
  EXPECT_EQ(c.read(switched.size()), switched);
  std::string_view frame = "\x81\x05hello not http\r\n\r\n";
  c.send(frame);
  EXPECT_EQ(c.read(frame.size()), frame);
  c.shutdown_send();
  EXPECT_EQ(c.read_all(), "");
  origin.join();
}

// A CONNECT after plain requests on the same connection opens its tunnel once the answers owed
// are through, with what the client sent behind its head as the tunnel's first bytes.
TEST(HttpProxyKeepAlive, ALaterConnectOpensATunnel) {
  Origin a("A");
  EchoServer echo;
  Socks5TestServer socks;
  Converter converter(socks.port());
  HttpClient c(converter.port());
  c.send(fmt::format("GET /first HTTP/1.1\r\nHost: {0}\r\n\r\nCONNECT 127.0.0.1:{1} HTTP/1.1\r\nHost: 127.0.0.1:{1}\r\n\r\nearly",
                     a.host(), echo.port()));
  EXPECT_EQ(c.response().body(), a.answer("/first"));
  c.shutdown_send();
  EXPECT_EQ(c.rest(), std::string(kEstablished) + "early<EOF>");
  ASSERT_EQ(socks.requests().size(), 2u);
  EXPECT_EQ(socks.requests()[1].port, echo.port());
}

// A later request that cannot go anywhere gets the same 400 as a first one, after the answers
// already owed; one whose host cannot be reached gets the 502.
TEST(HttpProxyKeepAlive, ALaterRequestGetsThe400Or502AfterEarlierAnswers) {
  Origin a("A");
  Socks5TestServer socks;
  Converter converter(socks.port());
  console::CapturedLines lines;
  std::uint16_t closed = testing::freePort();
  struct Case {
    std::string second;
    std::string_view reply;
  } cases[] = {
      {"GET /no-host HTTP/1.1\r\nAccept: */*\r\n\r\n", kBadRequest},
      {"GET /empty-host HTTP/1.1\r\nHost: \r\n\r\n", kBadRequest},
      {"NOT AN HTTP REQUEST\r\n\r\n", kBadRequest},
      {fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", closed), kBadGateway},
  };
  for (const auto& k : cases) {
    HttpClient c(converter.port());
    c.send(fmt::format("GET /first HTTP/1.1\r\nHost: {}\r\n\r\n", a.host()) + k.second);
    EXPECT_EQ(c.response().body(), a.answer("/first")) << k.second;
    EXPECT_EQ(c.rest(), k.reply) << k.second;
  }
  EXPECT_EQ(a.seen().size(), std::size(cases));
}

// A client that resets before its connection is taken up is still named by its address.
TEST(HttpProxy, AClientThatResetsAtOnceIsNamedInItsFailureLine) {
  Runtime runtime;
  auto settings = std::make_shared<const HttpProxy>(HttpProxy{"127.0.0.1:1", 0});
  auto acceptor = bind_http_proxy(runtime.io().get_executor(), *settings);
  ASSERT_TRUE(acceptor);
  console::CapturedLines lines;
  net::io_context io;
  tcp::socket early(io);
  early.connect(acceptor->local_endpoint());
  const auto port = early.local_endpoint().port();
  early.set_option(net::socket_base::linger(true, 0));
  early.close();  // a reset, waiting in the backlog
  net::co_spawn(runtime.io(), serve_http_proxy(std::move(*acceptor), settings), net::detached);
  for (int i = 0; i < 500 && lines.err().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lines.err().size(), 1u);
  EXPECT_TRUE(lines.err()[0].starts_with(fmt::format("处理客户端 127.0.0.1:{} 出错: ", port))) << lines.err()[0];
}

TEST(HttpProxy, NoSocksServerGives502AndItsLine) {
  std::uint16_t closed = testing::freePort();
  Converter converter(closed);
  console::CapturedLines lines;
  for (std::string_view request : {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"}) {
    Client c(converter.port());
    c.send(request);
    EXPECT_EQ(c.read_all(), kBadGateway);
  }
  auto err = lines.err();
  ASSERT_EQ(err.size(), 2u);
  // The line names the target first, then the SOCKS address that failed. The plain request has no
  // port in its Host line and is reported with 80.
  std::string prefix = fmt::format("SOCKS5连接失败 example.com:443 - connect to SOCKS5 proxy 127.0.0.1:{}: ", closed);
  EXPECT_TRUE(err[0].starts_with(prefix)) << err[0];
  EXPECT_TRUE(err[1].starts_with(fmt::format("SOCKS5连接失败 example.com:80 - connect to SOCKS5 proxy 127.0.0.1:{}: ", closed)))
      << err[1];
  EXPECT_TRUE(lines.out().empty());
}

TEST(HttpProxy, SocksRefusalGives502) {
  // The fixture answers with SOCKS5 reply code 5, connection refused: here the proxy itself is
  // reachable but the target is not.
  Socks5TestServer socks(0, 0x05);
  Converter converter(socks.port());
  console::CapturedLines lines;
  Client c(converter.port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_all(), kBadGateway);
  EXPECT_EQ(lines.err(), std::vector<std::string>{"SOCKS5连接失败 example.com:443 - SOCKS5 reply: connection refused"});
}

TEST(HttpProxy, AnOverlongHostIsRefusedBeforeAnyConnection) {
  Socks5TestServer socks;
  Converter converter(socks.port());
  console::CapturedLines lines;
  // One byte more than the 255 that the SOCKS5 length byte can express, so the request cannot be
  // encoded at all.
  std::string host(256, 'a');
  Client c(converter.port());
  c.send("CONNECT " + host + ":443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_all(), kBadGateway);
  // The length is checked before connecting, so the SOCKS server sees no connection.
  EXPECT_EQ(socks.connections(), 0u);
  EXPECT_EQ(lines.err(), std::vector<std::string>{"SOCKS5连接失败 " + host + ":443 - overlong domain"});
}

TEST(HttpProxy, ASecondStartKeepsTheFirstPortsAndPrintsOneFailure) {
  Runtime runtime;
  console::CapturedLines lines;
  std::uint16_t port = testing::freePort();
  // Holds only while no earlier start in this process is being served.
  EXPECT_FALSE(http_proxy_serving());
  EXPECT_TRUE(launch_http_proxy(runtime.io().get_executor(), port, 1111));
  EXPECT_TRUE(http_proxy_serving());
  EXPECT_EQ(lines.out(), (std::vector<std::string>{fmt::format("HTTP代理服务器启动在: 127.0.0.1:{}", port),
                                                   "转发到SOCKS5代理: 127.0.0.1:1111"}));
  // Other ports are ignored: the same listen address is tried again and is held by the first.
  EXPECT_TRUE(launch_http_proxy(runtime.io().get_executor(), testing::freePort(), 2222));
  auto err = lines.err();
  // The second start returns true because the port is held by this process's own listener, but its
  // failed bind is still printed once.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].starts_with("启动HTTP代理转换器失败: ")) << err[0];
  EXPECT_EQ(lines.out().size(), 2u);
  // The arguments 3 and 4 have no effect: the object made by the first launch comes back.
  auto settings = shared_http_proxy(3, 4);
  EXPECT_EQ(settings->http_port, port);
  EXPECT_EQ(settings->socks5_addr, "127.0.0.1:1111");
  // The first listener still serves: with nothing on 1111 it answers 502.
  Client c(port);
  c.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_all(), kBadGateway);
}

TEST(HttpProxy, AStartOnAForeignPortFailsAndIsNotServing) {
  Runtime runtime;
  console::CapturedLines lines;
  net::io_context io;
  // Holds the port with a listener that the proxy did not start, so the failed bind must not count
  // as serving.
  tcp::acceptor foreign(io, {net::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(launch_http_proxy(runtime.io().get_executor(), foreign.local_endpoint().port(), 1111));
  EXPECT_FALSE(http_proxy_serving());
  ASSERT_EQ(lines.err().size(), 1u);
  EXPECT_TRUE(lines.err()[0].starts_with("启动HTTP代理转换器失败: ")) << lines.err()[0];
  EXPECT_TRUE(lines.out().empty());
}

TEST(HttpProxy, RunningOutOfDescriptorsDoesNotEndTheListener) {
  Converter converter(testing::freePort());  // nothing there: every CONNECT gets 502
  console::CapturedLines lines;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Counts the descriptors in use now, so the limit set below leaves room for only about 16 more,
  // whatever the test process already has open.
  auto open_now = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                    std::filesystem::directory_iterator()));
  // Copying the saved limits keeps the hard limit unchanged, which lets the soft one be raised
  // again without privileges.
  rlimit low = saved;
  low.rlim_cur = open_now + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Connect until no descriptor is left on either side: the last connections wait in the
  // backlog while the converter's accept fails.
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  // Both ends live in this process, so an accepted connection costs two descriptors and the room
  // is used up well before 64 rounds.
  for (int i = 0; i < 64; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->open(tcp::v4(), ec);
    if (!ec) s->connect({net::ip::make_address("127.0.0.1"), converter.port()}, ec);
    if (ec) break;
    flood.push_back(std::move(s));
  }
  // Keeps the shortage going long enough for the converter's accept to fail while connections are
  // still waiting.
  std::this_thread::sleep_for(300ms);
  flood.clear();
  // Restored before the next Client is made, since both it and the converter need new descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  Client c(converter.port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  // A 502 can only come from a connection accepted after the shortage, so the accept loop has
  // survived it.
  EXPECT_EQ(c.read_all(), kBadGateway);
  for (const auto& line : lines.err()) EXPECT_FALSE(line.starts_with("启动HTTP代理转换器失败")) << line;
}

}  // namespace
}  // namespace tirnel::http_proxy
