#include "client/socks5/socks5_handler.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async_test_util.hpp"
#include "base/name_lookup.hpp"
#include "test_util.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::socks5 {
namespace {

using net::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using tirnel::testing::hashUntilEnd;
using tirnel::testing::pseudoRandom;
using tirnel::testing::sha256;

// The SOCKS5 server under test, on its own thread, plus a target server that the direct and
// stubbed tunnel paths reach.
class Harness {
 public:
  explicit Harness(RouteFn route, bool enableUDP = false, OnConnect onConnect = {})
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        handler_(onConnect ? std::move(onConnect) : tunnelToSelf(), std::move(route), enableUDP) {}

  ~Harness() {
    net::post(io_, [this] { acceptor_.close(); });
    stop_ = true;
    io_.stop();
    // The thread runs on io_ and uses handler_, so it has to end before the members are destroyed.
    // It is not joinable when start was never called.
    if (thread_.joinable()) thread_.join();
  }

  Handler& handler() { return handler_; }

  // Settings such as SetFakeDNS belong before this call: afterwards the handler is used on the
  // other thread without a lock.
  void start() {
    net::co_spawn(io_, acceptLoop(), logEscaped{"accept"});
    // The time limit ends the thread's work even if a connection never finishes.
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(120)); });
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits until `n` connections have been handled; returns their errors ("" for success).
  std::vector<std::string> results(std::size_t n) {
    // Polls up to 1000 times, 10 ms apart, so about 10 seconds. After that it returns what there
    // is, and a missing result shows up as a failed comparison instead of a hang.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (results_.size() >= n) return results_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return results_;
  }

  // Atomic because the harness thread counts while the test thread reads.
  std::atomic<int> tunnelled{0};
  std::optional<Request> lastTunnelRequest;

 private:
  // A stand-in tunnel: a direct connection, so the relay runs over a Connection from onConnect.
  OnConnect tunnelToSelf() {
    return [this](transport::Connection&, Request req) -> net::awaitable<Result<ConnectionPtr>> {
      // Counted before dialling, so an attempt whose dial fails is counted too.
      ++tunnelled;
      lastTunnelRequest = req;
      co_return co_await dialDirect(req.Address, req.Port);
    };
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(noThrow);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long relay does not hold up the next accept.
      net::co_spawn(io_, serve(std::move(sock)), logEscaped{"serve"});
    }
  }

  net::awaitable<void> serve(tcp::socket sock) {
    auto r = co_await handler_.Handle(std::make_unique<transport::TcpStream>(std::move(sock)));
    std::lock_guard lock(mu_);
    // Stored only after Handle has returned, so a client can see its connection close before its
    // result is here. That is why tests go through results and do not look at once.
    results_.push_back(r ? std::string() : r.error().text());
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> results_;
};

RouteFn fixedRoute(std::string action) {
  // The coroutine reads action through the lambda object, so the RouteFn has to outlive the call;
  // the Handler keeps it as a member.
  return [action](std::string) -> net::awaitable<std::string> { co_return action; };
}

// A blocking client with receive time limits, so a missing reply fails instead of hanging.
struct Client {
  net::io_context io;
  tcp::socket sock{io};

  explicit Client(std::uint16_t port) {
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& b) { net::write(sock, net::buffer(b)); }
  Bytes recv(std::size_t n) {
    Bytes b(n);
    // Returns only with exactly n bytes and throws on an early end, so a short reply cannot pass
    // as a whole one.
    net::read(sock, net::buffer(b));
    return b;
  }
  // Everything until the server closes.
  Bytes drain() {
    Bytes all, chunk(4096);
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = sock.read_some(net::buffer(chunk), ec);
      // Any error ends the loop, so a reset looks the same to the caller as a clean close.
      if (ec) break;
      all.insert(all.end(), chunk.begin(), chunk.begin() + n);
    }
    return all;
  }
  void greet() {
    // Offers one method, 0x00, and expects it to be chosen; the request may follow on the same
    // connection.
    send({0x05, 0x01, 0x00});
    EXPECT_EQ(recv(2), (Bytes{0x05, 0x00}));
  }
  // Returns the whole 10-byte reply. Tests that care only about the outcome look at index 1, where
  // 0x00 is success and 0x01 a failure.
  Bytes connectIPv4(const std::string& ip, std::uint16_t port) {
    auto b = net::ip::make_address_v4(ip).to_bytes();
    send({0x05, 0x01, 0x00, 0x01, b[0], b[1], b[2], b[3], std::uint8_t(port >> 8), std::uint8_t(port)});
    return recv(10);
  }
};

// Covers each way an address can fall: IPv4 is copied, IPv4-mapped IPv6 gives its IPv4 part, and
// other IPv6 or a name gives zeros. Ports are split high byte first: 8443 is 0x20 0xFB, as 32 *
// 256 + 251.
TEST(Socks5Reply, EncodesExactTenBytes) {
  struct Case { std::uint8_t rep; const char* addr; std::uint16_t port; Bytes want; } cases[] = {
      {0x00, "203.0.113.7", 443, {0x05, 0x00, 0x00, 0x01, 0xCB, 0x00, 0x71, 0x07, 0x01, 0xBB}},
      {0x01, "127.0.0.1", 80, {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x00, 0x50}},
      {0x00, "2001:db8::1", 8443, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x20, 0xFB}},
      {0x00, "::ffff:10.1.2.3", 1, {0x05, 0x00, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x01}},
      {0x01, "example.com", 65535, {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}},
  };
  for (auto& c : cases) {
    auto got = encodeReply(c.rep, c.addr, c.port);
    EXPECT_EQ(Bytes(got.begin(), got.end()), c.want) << c.addr;
  }
}

// These failures come up while the greeting or the request is still being parsed, where the
// handler returns its error without sending a reply.
TEST(Socks5Handler, MalformedInputClosesWithoutReply) {
  struct Case { const char* name; Bytes greeting; Bytes request; std::string error; } cases[] = {
      {"greeting version 4", {0x04, 0x01, 0x00}, {}, "认证失败: 不支持的 SOCKS 版本: 4"},
      {"request version 4", {0x05, 0x01, 0x00}, {0x04, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80},
       "请求处理失败: 不支持的 SOCKS 版本: 4"},
      {"reserved byte", {0x05, 0x01, 0x00}, {0x05, 0x01, 0x01, 0x01, 127, 0, 0, 1, 0, 80}, "请求处理失败: 保留字段不为 0"},
      {"bind", {0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80}, "请求处理失败: 不支持的命令: 2"},
      {"address type 2", {0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x02, 127, 0, 0, 1, 0, 80},
       "请求处理失败: 不支持的地址类型: 2"},
  };
  Harness h(fixedRoute("direct"));
  h.start();
  std::vector<std::string> want;
  for (auto& c : cases) {
    Client cl(h.port());
    cl.send(c.greeting);
    // The case that fails in the greeting has no request. The others must first get the normal
    // method answer, which shows that the request is what ended them.
    if (!c.request.empty()) {
      EXPECT_EQ(cl.recv(2), (Bytes{0x05, 0x00})) << c.name;
      cl.send(c.request);
    }
    EXPECT_TRUE(cl.drain().empty()) << c.name << ": no reply byte may be written";
    want.push_back(c.error);
  }
  auto got = h.results(want.size());
  // Both lists are sorted, so the comparison does not depend on the order in which connections
  // finished.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// One greeting offers no methods, the other offers 0x01 and 0x02 but not 0x00, so both are
// answered with FF. The "block" route then gives a reply that needs no target, which proves the
// request after FF was parsed and routed.
TEST(Socks5Handler, GreetingWithoutNoAuthIsRefusedButRequestStillServed) {
  Harness h(fixedRoute("block"));
  h.start();
  for (Bytes greeting : {Bytes{0x05, 0x00}, Bytes{0x05, 0x02, 0x01, 0x02}}) {
    Client cl(h.port());
    cl.send(greeting);
    EXPECT_EQ(cl.recv(2), (Bytes{0x05, 0xFF}));
    EXPECT_EQ(cl.connectIPv4("127.0.0.1", 9), (Bytes{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 9}));
  }
  EXPECT_EQ(h.results(2), (std::vector<std::string>{"连接被阻断: 127.0.0.1", "连接被阻断: 127.0.0.1"}));
}

TEST(Socks5Handler, RefusalsAnswerGeneralFailure) {
  Harness h(fixedRoute("direct"));
  h.start();
  {  // UDP ASSOCIATE while UDP is off
    Client cl(h.port());
    cl.greet();
    // An all-zero address and port come back unchanged behind the failure code.
    cl.send({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(cl.recv(10), (Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  }
  {  // a name with a NUL byte would reach the resolver cut short
    Client cl(h.port());
    cl.greet();
    Bytes req{0x05, 0x01, 0x00, 0x03, 11};
    // The explicit length keeps the NUL inside the string: 9 letters, the NUL and the x make the
    // 11 announced in the length byte. Without it the string would end after "localhost".
    for (char c : std::string("localhost\0x", 11)) req.push_back(std::uint8_t(c));
    req.insert(req.end(), {0x00, 0x50});
    cl.send(req);
    EXPECT_EQ(cl.recv(10), (Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x50}));
  }
  {  // direct connection refused: an IPv6 request is answered with 0.0.0.0 and its port
    net::io_context io;
    // Binding and then closing yields a port that nothing listens on, so the handler's dial to it
    // is refused.
    tcp::acceptor closed(io, tcp::endpoint(net::ip::make_address("::1"), 0));
    std::uint16_t port = closed.local_endpoint().port();
    closed.close();
    Client cl(h.port());
    cl.greet();
    Bytes req{0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
              std::uint8_t(port >> 8), std::uint8_t(port)};
    cl.send(req);
    EXPECT_EQ(cl.recv(10), (Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, std::uint8_t(port >> 8), std::uint8_t(port)}));
  }
  auto got = h.results(3);
  ASSERT_EQ(got.size(), 3u);
  // Compares only the beginning, because the text after the direct-dial prefix depends on the
  // error met while dialling.
  auto has = [&](const std::string& prefix) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("UDP 功能未启用"));
  EXPECT_TRUE(has("请求处理失败: 域名包含空字节"));
  EXPECT_TRUE(has("直连目标失败: "));
}

// IPv6 destinations reach routing and the tunnel as RFC 5952 text; only IPv4-mapped ones as IPv4.
TEST(Socks5Handler, IPv6AddressesAsText) {
  // The third row has two zero runs of equal length, and the first one is shortened. The second
  // row turns into plain IPv4 text although the request carried address type 4.
  const std::pair<const char*, const char*> table[] = {
      {"::102:304", "::102:304"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::1", "::1"},
  };
  for (const auto& [in, want] : table) {
    SCOPED_TRACE(in);
    // Declared before the harness so that it outlives the thread that writes it. Reading it after
    // results is ordered by the harness mutex: the route ran before the result was stored.
    std::string routed;
    RouteFn route = [&routed](std::string address) -> net::awaitable<std::string> {
      routed = address;
      co_return "block";
    };
    Harness h(route);
    h.start();
    Client cl(h.port());
    cl.greet();
    auto b = net::ip::make_address_v6(in).to_bytes();
    Bytes req{0x05, 0x01, 0x00, 0x04};
    req.insert(req.end(), b.begin(), b.end());
    req.insert(req.end(), {0x01, 0xbb});
    cl.send(req);
    cl.recv(10);
    auto got = h.results(1);
    EXPECT_EQ(routed, want);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], fmt::format("连接被阻断: {}", want));
  }
}

// Direct connections to names that are slow to resolve do not wait for each other's lookups.
TEST(Socks5Handler, DirectConnectionsToSlowNamesGoSideBySide) {
  constexpr auto kDelay = 1000ms;
  // Replaces the process-wide lookup for this test and keeps the earlier one to put back at the
  // end. Sleeping inside the lookup makes each name that starts with "slow" take a full second.
  auto previous = SetSharedNameLookup(std::make_shared<SystemNameLookup>([kDelay](const std::string& name) -> Result<AddressList> {
    if (name.starts_with("slow")) std::this_thread::sleep_for(kDelay);
    return AddressList{net::ip::make_address("127.0.0.1")};
  }));
  Harness h(fixedRoute("direct"));
  h.start();
  net::io_context io;
  // Nothing accepts on this socket. The listen queue completes the connections by itself, which is
  // enough for the dial to succeed.
  tcp::acceptor target(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = target.local_endpoint().port();
  constexpr int kClients = 8;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      Client cl(h.port());
      cl.greet();
      // A different name for each client, slow0.test to slow7.test, so no lookup can be answered
      // by another one's result.
      std::string name = fmt::format("slow{}.test", i);
      Bytes req{0x05, 0x01, 0x00, 0x03, std::uint8_t(name.size())};
      req.insert(req.end(), name.begin(), name.end());
      req.insert(req.end(), {std::uint8_t(port >> 8), std::uint8_t(port)});
      cl.send(req);
      if (cl.recv(10)[1] == 0x00) ++succeeded;
    });
  for (auto& t : clients) t.join();
  auto took = Clock::now() - start;
  // Put back only after the clients have joined, when their lookups are done.
  SetSharedNameLookup(previous);
  EXPECT_EQ(succeeded, kClients);
  // One after another, 8 lookups would take 8 seconds. The limit is 2, so even two lookups in a
  // row would fail the test.
  EXPECT_LT(took, kDelay * 2) << "direct connections waited for each other's lookups";
}

// A target that sends `size` bytes of a seeded stream, reads `size` bytes, and reports their hash.
class Target {
 public:
  explicit Target(std::size_t size) : size_(size), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Started in the constructor body, when the members already exist: the thread writes
    // received_, which is declared after thread_.
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      // Sending has its own thread because the client sends at the same time. If each side wrote
      // everything before reading, the socket buffers would fill and both would stall.
      std::thread writer([&] {
        auto data = pseudoRandom(size_, 2);
        net::write(s, net::buffer(data));
        s.shutdown(tcp::socket::shutdown_send);
      });
      received_ = hashUntilEnd(s);
      writer.join();
    });
  }
  ~Target() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Joining first makes received_ final. Call it once: a second join on the same thread would
  // throw. The destructor skips a thread that is already joined.
  std::string receivedHash() {
    thread_.join();
    return received_;
  }

 private:
  std::size_t size_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string received_;
};

TEST(Socks5Handler, Carries64MiBEachWayIntactDirectAndTunnelled) {
  // 64 << 20 is 67,108,864 bytes, far more than the relay's largest buffer, so the data passes
  // through many reads while the buffer grows.
  constexpr std::size_t kSize = 64u << 20;
  for (const char* action : {"direct", "proxy"}) {
    Harness h(fixedRoute(action));
    h.start();
    Target target(kSize);
    Client cl(h.port());
    cl.greet();
    EXPECT_EQ(cl.connectIPv4("127.0.0.1", target.port())[1], 0x00);
    // Written from a second thread so that this one can read the download meanwhile. Seed 1 is the
    // client's data and seed 2 the target's, so swapped or echoed data would not match.
    std::thread writer([&] {
      auto data = pseudoRandom(kSize, 1);
      net::write(cl.sock, net::buffer(data));
      cl.sock.shutdown(tcp::socket::shutdown_send);  // the half-close reaches the target as its EOF
    });
    std::string down = hashUntilEnd(cl.sock);
    writer.join();
    EXPECT_EQ(down, sha256(pseudoRandom(kSize, 2))) << action;
    EXPECT_EQ(target.receivedHash(), sha256(pseudoRandom(kSize, 1))) << action;
    // The empty string stands for success: both directions ended with a clean half-close.
    EXPECT_EQ(h.results(1), std::vector<std::string>{""}) << action;
    // Only the "proxy" action may go through the tunnel callback, once per harness.
    EXPECT_EQ(h.tunnelled.load(), std::string(action) == "proxy" ? 1 : 0);
  }
}

// A target that reads until the client's half-close, then answers "echo:" and what it got.
std::thread echoAfterHalfClose(net::io_context& io, tcp::acceptor& acc) {
  return std::thread([&io, &acc] {
    tcp::socket s(io);
    acc.accept(s);
    std::string got;
    boost::system::error_code ec;
    // Reads until the end of the stream. The overload with ec is needed because that end is
    // reported as an error and would otherwise throw.
    net::read(s, net::dynamic_buffer(got), ec);
    net::write(s, net::buffer("echo:" + got));
  });
}

// The answer is sent only after the client's end has arrived, so the relay has to pass the
// half-close on and keep the other direction open. Closing both sides at the first end would lose
// "echo:ping".
TEST(Socks5Handler, HalfCloseThenReplyStillArrives) {
  Harness h(fixedRoute("direct"));
  h.start();
  net::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::thread server = echoAfterHalfClose(io, acc);
  Client cl(h.port());
  cl.greet();
  EXPECT_EQ(cl.connectIPv4("127.0.0.1", acc.local_endpoint().port())[1], 0x00);
  cl.send({'p', 'i', 'n', 'g'});
  cl.sock.shutdown(tcp::socket::shutdown_send);
  Bytes back = cl.drain();
  server.join();
  EXPECT_EQ(std::string(back.begin(), back.end()), "echo:ping");
  EXPECT_EQ(h.results(1), std::vector<std::string>{""});
}

// A client that does not wait for the answers: greeting, request and its first bytes in one
// write. The request is still parsed whole and those bytes reach the target first, in order.
TEST(Socks5Handler, GreetingRequestAndDataInOneWrite) {
  // Four runs: both routes, each with the target given as an address and as a name, since the two
  // are parsed by different branches.
  for (const char* action : {"direct", "proxy"}) {
    for (bool byName : {false, true}) {
      Harness h(fixedRoute(action));
      h.start();
      net::io_context io;
      tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      std::thread server = echoAfterHalfClose(io, acc);
      const auto port = acc.local_endpoint().port();
      Bytes all = {0x05, 0x02, 0x02, 0x00};  // two methods, no-auth second
      if (byName) {
        all.insert(all.end(), {0x05, 0x01, 0x00, 0x03, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'});
      } else {
        all.insert(all.end(), {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1});
      }
      all.insert(all.end(), {std::uint8_t(port >> 8), std::uint8_t(port)});
      // InputBuffer holds 512 bytes. Greeting and IPv4 request take 4 + 10, so at most 498 data
      // bytes can arrive as early data, and the remaining 102 or more come through the relay's own
      // reads. This checks the seam between the two.
      const std::string data(600, 'd');  // more than the handler reads ahead
      all.insert(all.end(), data.begin(), data.end());
      Client cl(h.port());
      cl.send(all);
      cl.sock.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(cl.recv(2), (Bytes{0x05, 0x00}));
      Bytes reply = cl.recv(10);
      EXPECT_EQ(reply[1], 0x00) << action << " " << byName;
      Bytes back = cl.drain();
      server.join();
      EXPECT_EQ(std::string(back.begin(), back.end()), "echo:" + data) << action << " " << byName;
      EXPECT_EQ(h.results(1), std::vector<std::string>{""});
    }
  }
}

// Closes with an RST instead of a FIN.
void resetSocket(tcp::socket& s) {
  // Linger with a time of zero is what turns the close into a reset.
  s.set_option(net::socket_base::linger(true, 0));
  s.close();
}

// app <-> [relayClient | relay | relayServer] <-> target, all on 127.0.0.1.
struct RelayPeers {
  net::io_context io;
  tcp::socket app{io}, target{io}, relayClient{io}, relayServer{io};
  RelayPeers() {
    tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    app.connect(acc.local_endpoint());
    acc.accept(relayClient);
    relayServer.connect(acc.local_endpoint());
    acc.accept(target);
  }
};

// The relay's result: a failed direction shuts down its destination's sending side and the other
// direction ends on its own; only two directions failing make a failure.
TEST(Socks5Relay, ResultCountsOnlyDirectionsThatFailedOnTheirOwn) {
  // app <-> [client stream | relay | server stream] <-> target
  using Peers = net::awaitable<void> (*)(tcp::socket& app, tcp::socket& target);
  struct Case {
    const char* name;
    Peers peers;
    bool wantFailure;
  };
  const Case table[] = {
      {"app resets after a complete exchange", [](tcp::socket& app, tcp::socket& target) -> net::awaitable<void> {
         std::array<char, 4> buf;
         co_await net::async_write(app, net::buffer("ping", 4), net::use_awaitable);
         co_await net::async_read(target, net::buffer(buf), net::use_awaitable);
         co_await net::async_write(target, net::buffer("pong", 4), net::use_awaitable);
         co_await net::async_read(app, net::buffer(buf), net::use_awaitable);
         resetSocket(app);
         // The failed direction passes the end on; the target closes, which ends the other one.
         auto [ec, n] = co_await target.async_read_some(net::buffer(buf), noThrow);
         EXPECT_EQ(ec, net::error::eof);
         target.close();
       }, false},
      {"target resets after a complete exchange", [](tcp::socket& app, tcp::socket& target) -> net::awaitable<void> {
         std::array<char, 4> buf;
         co_await net::async_write(app, net::buffer("ping", 4), net::use_awaitable);
         co_await net::async_read(target, net::buffer(buf), net::use_awaitable);
         co_await net::async_write(target, net::buffer("pong", 4), net::use_awaitable);
         co_await net::async_read(app, net::buffer(buf), net::use_awaitable);
         resetSocket(target);
         auto [ec, n] = co_await app.async_read_some(net::buffer(buf), noThrow);
         EXPECT_EQ(ec, net::error::eof);
         app.close();
       }, false},
      {"one direction ends cleanly, the other then fails", [](tcp::socket& app, tcp::socket& target) -> net::awaitable<void> {
         app.shutdown(tcp::socket::shutdown_send);
         std::array<char, 4> buf;
         auto [ec, n] = co_await target.async_read_some(net::buffer(buf), noThrow);  // the end, passed on
         EXPECT_EQ(ec, net::error::eof);
         resetSocket(target);
       }, false},
      {"both sides reset on their own", [](tcp::socket& app, tcp::socket& target) -> net::awaitable<void> {
         resetSocket(app);
         resetSocket(target);
         co_return;
       }, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RelayPeers p;
    auto& io = p.io;
    auto& app = p.app;
    auto& target = p.target;
    transport::TcpStream client(std::move(p.relayClient)), server(std::move(p.relayServer));
    if (std::string_view(c.name).starts_with("both")) {
      // Both resets have arrived before the relay reads at all.
      runTest(io, c.peers(app, target));
      io.restart();
      std::this_thread::sleep_for(50ms);
      auto r = runFor(io, forward(client, server));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(net::error::connection_reset)) << r.error().text();
      continue;
    }
    net::co_spawn(io, c.peers(app, target), logEscaped{"peers"});
    auto r = runFor(io, forward(client, server));
    EXPECT_EQ(c.wantFailure, !r) << (r ? "success" : r.error().text());
  }
}

// A stream whose peer never hears of a half-close, as over ws and kcp.
struct NoHalfCloseStream : transport::TcpStream {
  using TcpStream::TcpStream;
  bool carriesHalfClose() const override { return false; }
};

// A failure on a tunnel that cannot carry a half-close: the other direction would wait on a target
// that never hears of it, so the relay closes both instead of lingering.
TEST(Socks5Relay, AFailureThatCannotBePassedOnEndsBothDirections) {
  RelayPeers p;
  auto& io = p.io;
  auto& app = p.app;
  auto& target = p.target;
  transport::TcpStream client(std::move(p.relayClient));
  NoHalfCloseStream server(std::move(p.relayServer));
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    std::array<char, 4> buf;
    co_await net::async_write(app, net::buffer("ping", 4), net::use_awaitable);
    co_await net::async_read(target, net::buffer(buf), net::use_awaitable);
    co_await net::async_write(target, net::buffer("pong", 4), net::use_awaitable);
    co_await net::async_read(app, net::buffer(buf), net::use_awaitable);
    resetSocket(app);  // the target stays open and silent
  }, logEscaped{"peers"});
  auto r = runFor(io, forward(client, server), 5s);
  EXPECT_FALSE(!r && r.error().text() == "did not finish") << "the relay lingered";
  std::array<char, 4> buf;
  boost::system::error_code ec;
  target.read_some(net::buffer(buf), ec);
  EXPECT_EQ(ec, net::error::eof);  // closed by the relay
}

// A client that resets while bytes flow both ways: both directions see the reset, so Handle
// fails, whichever of them notices first.
TEST(Socks5Handler, AResetWhileBothWaysFlowFailsTheConnection) {
  constexpr int kTries = 5;
  Harness h(fixedRoute("direct"));
  h.start();
  net::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  for (int t = 0; t < kTries; ++t) {
    SCOPED_TRACE(t);
    std::thread target([&] {
      tcp::socket s(io);
      acc.accept(s);
      std::thread reader([&s] {
        std::vector<char> sink(64 * 1024);
        boost::system::error_code ec;
        for (int n = 0; n < 1000000 && !ec; ++n) s.read_some(net::buffer(sink), ec);
      });
      std::vector<char> chunk(16 * 1024, 't');
      boost::system::error_code ec;
      for (int n = 0; n < 100000 && !ec; ++n) net::write(s, net::buffer(chunk), ec);
      reader.join();
    });
    {
      Client cl(h.port());
      cl.greet();
      EXPECT_EQ(cl.connectIPv4("127.0.0.1", acc.local_endpoint().port())[1], 0x00);
      Bytes chunk(16 * 1024, 'a');
      for (int i = 0; i < 16; ++i) {
        cl.send(chunk);
        cl.recv(chunk.size());
      }
      cl.send(chunk);  // unread bytes on both sides as the reset goes out
      resetSocket(cl.sock);
    }
    target.join();
    auto got = h.results(static_cast<std::size_t>(t) + 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(t) + 1);
    EXPECT_NE(got.back(), "") << "a reset seen both ways reported as success";
  }
}

TEST(Socks5Handler, VanishingClientsLeaveNothingBehind) {
  Harness h(fixedRoute("direct"));
  h.start();
  net::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  constexpr int kClients = 8;
  std::thread targets([&] {
    std::vector<std::thread> feeders;
    for (int i = 0; i < kClients; ++i) {
      auto s = std::make_shared<tcp::socket>(io);
      acc.accept(*s);
      // The shared pointer keeps the socket alive for its feeder after the accept loop has gone on
      // to the next client.
      feeders.emplace_back([s] {  // streams until the relay closes this side
        std::vector<char> chunk(16 * 1024, 'x');
        boost::system::error_code ec;
        // The count only bounds the loop: 100000 chunks of 16 KiB are about 1.6 GB. If the relay
        // kept taking data for a client that is gone, the loop would end with ec unset.
        for (int n = 0; n < 100000 && !ec; ++n) net::write(*s, net::buffer(chunk), ec);
        EXPECT_TRUE(ec) << "the relay must close the target once its client is gone";
      });
    }
    for (auto& f : feeders) f.join();
  });
  for (int i = 0; i < kClients; ++i) {
    Client cl(h.port());
    cl.greet();
    EXPECT_EQ(cl.connectIPv4("127.0.0.1", acc.local_endpoint().port())[1], 0x00);
    // Receiving some of the stream proves that the relay is running before the client disappears.
    cl.recv(1024);
    // Vanish with a reset, mid-stream.
    cl.sock.set_option(net::socket_base::linger(true, 0));
    cl.sock.close();
  }
  targets.join();
  auto got = h.results(kClients);
  // Only the count matters here: every Handle call must return, with or without an error.
  EXPECT_EQ(got.size(), std::size_t(kClients));
}

struct FakeProvider : FakeDNSProvider {
  std::optional<net::ip::address_v4> Allocate(const std::string&) override { return std::nullopt; }
  std::optional<net::ip::address_v6> AllocateV6(const std::string&) override { return std::nullopt; }
  std::optional<std::string> GetDomain(const net::ip::address& ip) override {
    if (ip == net::ip::make_address("198.18.0.5")) return "localhost";
    return std::nullopt;
  }
  bool IsFakeIP(const net::ip::address& ip) override {
    return ip.is_v4() && (ip.to_v4().to_uint() >> 16) == ((198u << 8) | 18u);
  }
  bool SupportsIPv6() override { return false; }
};

TEST(Socks5Handler, FakeAddressesMapBackOnlyWhenKnown) {
  std::vector<Request> seen;
  std::mutex mu;
  // Records the request as the tunnel would get it, then fails, so no server is needed and the
  // client is answered with 0x01.
  OnConnect record = [&](transport::Connection&, Request req) -> net::awaitable<Result<ConnectionPtr>> {
    std::lock_guard lock(mu);
    seen.push_back(req);
    co_return Error("no node");
  };
  for (bool withProvider : {true, false}) {
    // An empty route leaves the action at "proxy", so the requests reach the recorder.
    Harness h(RouteFn{}, false, record);
    if (withProvider) h.handler().SetFakeDNS(std::make_shared<FakeProvider>());
    h.start();
    for (const char* ip : {"198.18.0.5", "198.18.0.9"}) {
      Client cl(h.port());
      cl.greet();
      EXPECT_EQ(cl.connectIPv4(ip, 80)[1], 0x01);
    }
    h.results(2);
  }
  // Each client waits for its reply before the next one connects, so the order is fixed: 0 and 1
  // ran with the provider, 2 and 3 without.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Address, "localhost");
  EXPECT_EQ(seen[0].AddressType, kAtypDomain);
  EXPECT_EQ(seen[1].Address, "198.18.0.9");  // unknown fake address goes on as an IP
  EXPECT_EQ(seen[1].AddressType, kAtypIPv4);
  EXPECT_EQ(seen[2].Address, "198.18.0.5");  // no provider: never rewritten
  EXPECT_EQ(seen[3].Address, "198.18.0.9");
}

TEST(Socks5Handler, TunnelFailureAndUnknownActionTunnel) {
  OnConnect refuse = [](transport::Connection&, Request) -> net::awaitable<Result<ConnectionPtr>> {
    co_return Error("连接服务器失败");
  };
  // An action that is neither "direct" nor "block" takes the tunnel path, where the callback
  // refuses.
  Harness h(fixedRoute("whatever"), false, refuse);
  h.start();
  Client cl(h.port());
  cl.greet();
  // The failure reply still carries the requested address and port: 443 is 0x01 0xBB.
  EXPECT_EQ(cl.connectIPv4("203.0.113.7", 443), (Bytes{0x05, 0x01, 0x00, 0x01, 0xCB, 0x00, 0x71, 0x07, 0x01, 0xBB}));
  // The handler's own text comes first and the callback's error follows after a colon.
  EXPECT_EQ(h.results(1), std::vector<std::string>{"连接目标失败: 连接服务器失败"});
}

}  // namespace
}  // namespace tovan::socks5
