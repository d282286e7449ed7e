/*
 * Runs TunnelSession over loopback against a test node, a scripted peer that can answer wrongly,
 * and ports that refuse connections. The fixture owns the io_context on which both client and
 * peers run, so each test starts its peer first and then drives the session with runFor. Results
 * are judged by the bytes echoed back, by what the node recorded, by error texts and by captured
 * log lines. The fake resolver counts its calls, which shows when resolution was skipped.
 */
#include "client/tunnel_session.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/async_test_util.hpp"
#include "base/name_lookup.hpp"
#include "client/frame.hpp"
#include "client/wire_records.hpp"
#include "client/wire_test_util.hpp"
#include "crypto/cipher.hpp"
#include "doh/doh_resolver.hpp"
#include "node/test_node.hpp"
#include "service/service_process.hpp"
#include "transport/h2c/h2c_transport.hpp"
#include "transport/tcp/tcp_transport.hpp"
#include "transport/ws/ws_transport.hpp"
#include "transport/io.hpp"
#include "transport/tcp_stream.hpp"
#include <boost/asio/detached.hpp>

namespace tovan::client {
namespace {

using net::ip::tcp;
using ::testing::HasSubstr;

// Short pauses and limits, so the retry paths run in milliseconds.
constexpr SessionTiming kFast{.attemptLimit = 2s, .firstPause = 40ms, .exchangeLimit = 300ms};
// For tests that check bytes, not limits: a loaded machine must not turn them into timeouts.
constexpr SessionTiming kRoomy{.attemptLimit = 20s, .firstPause = 40ms, .exchangeLimit = 20s};

// The logger writes to a temporary file; lines() reads back what it wrote.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), log_("debug", file_) {}
  ~CapturedLog() { std::fclose(file_); }
  logger::Logger& logger() { return log_; }
  std::vector<std::string> lines() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> out;
    char buf[4096];
    // The newline is stripped; a log line longer than 4095 bytes comes back as several entries.
    while (std::fgets(buf, sizeof buf, file_)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    // C requires a repositioning call between reading and writing one stream, and later log lines
    // must land after the existing ones.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // Lines at a level, without the time prefixes.
  std::vector<std::string> at(const char* level) {
    std::vector<std::string> out;
    // For "WARN" the tag is "[WARN] "; the text after its first occurrence is kept, and lines
    // without it are dropped.
    std::string tag = fmt::format("[{}] ", level);
    for (auto& l : lines())
      if (auto p = l.find(tag); p != std::string::npos) out.push_back(l.substr(p + tag.size()));
    return out;
  }

 private:
  // Declared before log_, which is constructed from it.
  std::FILE* file_;
  logger::Logger log_;
};

// A port with nothing listening on it: bound, never listened on, so connects are refused.
class RefusedPort {
 public:
  // Port 0 lets the system choose a free port. The socket stays open as long as the object lives,
  // so nothing else can take the port and start listening during the test.
  explicit RefusedPort(net::io_context& ioc) : sock_(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  std::string address() const { return fmt::format("127.0.0.1:{}", port()); }

 private:
  tcp::socket sock_;
};

// What the fake resolver answers: fail wins over list, and a default object answers with success
// and an empty list.
struct Resolves {
  std::vector<std::string> list;
  std::optional<Error> fail;
  int calls = 0;
};

// Holds r by reference, so a test reads calls after the run, and r must outlive the session that
// stores this function.
AddressResolver fakeResolver(Resolves& r) {
  return [&r](std::string) -> net::awaitable<Result<std::vector<std::string>>> {
    ++r.calls;
    if (r.fail) co_return *r.fail;
    co_return r.list;
  };
}

// An echo server on loopback: the destination behind the node.
net::awaitable<void> echoOnce(tcp::acceptor& acc) {
  auto [ec, sock] = co_await acc.async_accept(noThrow);
  if (ec) co_return;
  std::array<char, 4096> buf;
  // Serves the single accepted connection until a read or write fails, the peer's close included.
  // A test therefore spawns this once for each connection it expects.
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(net::buffer(buf), noThrow);
    if (rec) break;
    auto [wec, wn] = co_await net::async_write(sock, net::buffer(buf.data(), n), noThrow);
    if (wec) break;
  }
}

class TunnelSessionTest : public ::testing::Test {
 protected:
  // Only "tcp" is registered here; a test that wants another transport adds it to the factory
  // itself.
  TunnelSessionTest() { factory.registerTransport("tcp", std::make_shared<transport::tcp::TCPTransport>()); }

  // Replaces any earlier node, so a reference from a previous call is dead afterwards. An empty
  // token is filled with the one cfg() uses by default, which makes the two match unless a test
  // says otherwise.
  testnode::TestNode& startNode(testnode::NodeOptions opts = {}) {
    if (opts.token.empty()) opts.token = "secret-token";
    node = std::make_unique<testnode::TestNode>(ioc.get_executor(), opts);
    auto port = node->start();
    EXPECT_TRUE(port) << port.error().text();
    return *node;
  }

  // The session keeps only a reference to its config, so callers store this result in a local that
  // outlives the session.
  config::ClientConfig cfg(std::string server, bool encrypt, std::string token = "secret-token") {
    config::ClientConfig c;
    c.ServerAddr = std::move(server);
    c.Token = std::move(token);
    c.Encrypt = encrypt;
    c.Protocol = "tcp";
    return c;
  }

  static socks5::Request connectTo(std::string address, std::uint16_t port,
                                   std::uint8_t cmd = socks5::kCmdConnect) {
    socks5::Request r;
    r.Command = cmd;
    r.AddressType = socks5::kAtypIPv4;
    r.Address = std::move(address);
    r.Port = port;
    return r;
  }

  // Declared first and so destroyed last, after the node that runs on its executor.
  net::io_context ioc;
  transport::Factory factory;
  CapturedLog log;
  Resolves resolves;
  std::unique_ptr<testnode::TestNode> node;
};

net::awaitable<Result<std::string>> echoThrough(TunnelSession& s, socks5::Request req, std::string msg) {
  auto conn = co_await s.handleConnect(std::move(req));
  if (!conn) co_return conn.error();
  if (auto w = co_await (*conn)->write(net::buffer(msg)); !w) co_return w.error();
  // Sized to the message, so readFull waits for exactly as many bytes as were sent.
  std::string back(msg.size(), '\0');
  if (auto r = co_await transport::readFull(**conn, net::buffer(back)); !r) co_return r.error();
  (*conn)->close();
  // Error can be built from a string too, so the value side is named outright.
  co_return Result<std::string>(boost::system::in_place_value, std::move(back));
}

TEST_F(TunnelSessionTest, ConnectsThroughTheNodeWithAndWithoutTheCipher) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    auto& n = startNode();
    // The acceptor listens as soon as it is constructed, so a connection that arrives before
    // echoOnce gets to accept waits in the backlog instead of being refused.
    tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
    net::co_spawn(ioc, echoOnce(echo), net::detached);
    auto c = cfg(n.address(), encrypt);
    TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
    EXPECT_EQ(session.encryptionOn(), encrypt);

    auto back = runFor(ioc, echoThrough(session, connectTo("127.0.0.1", echo.local_endpoint().port()), "ping 1 2 3"));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, "ping 1 2 3");
    EXPECT_EQ(n.violationCount(), 0u);
    auto seen = n.sessions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].encrypted, encrypt);
    EXPECT_TRUE(seen[0].accepted);
    EXPECT_EQ(seen[0].target.Address, "127.0.0.1");
    EXPECT_EQ(seen[0].target.Port, echo.local_endpoint().port());
    // A plain connect is command 1 with protocol type 0; the UDP test below checks the other pair.
    EXPECT_EQ(seen[0].target.Command, 1);
    EXPECT_EQ(seen[0].target.ProtocolType, 0);
    EXPECT_EQ(resolves.calls, 0);  // an IP address is dialled as it is
    EXPECT_THAT(log.at("DEBUG"), ::testing::Contains(fmt::format("成功连接到服务器: {}", n.address())));
    node.reset();
  }
}

// The node checks every byte and message boundary the client sends; this runs the real transports.
TEST_F(TunnelSessionTest, EveryStreamTransportPassesTheNodesChecks) {
  factory.registerTransport("ws", std::make_shared<transport::ws::WSTransport>("/tunnel"));
  factory.registerTransport("h2c", std::make_shared<transport::h2c::H2CTransport>("/tunnel"));
  tcp::acceptor echo(ioc, {net::ip::make_address("127.0.0.1"), 0});
  // 307200 bytes is 75 times the echo buffer, so the payload has to cross in many pieces.
  std::string big(300 * 1024, '\0');
  // The bytes run 7, 38, 69 and so on modulo 256. As 31 is odd, 256 neighbouring bytes all differ,
  // so swapped or shifted pieces show up unless they moved by a multiple of 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (std::string protocol : {"tcp", "ws", "h2c"}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(fmt::format("{} encrypt {}", protocol, encrypt));
      auto& n = startNode({.protocol = protocol, .path = "/tunnel"});
      net::co_spawn(ioc, echoOnce(echo), net::detached);
      auto c = cfg(n.address(), encrypt);
      c.Protocol = protocol;
      TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kRoomy);
      // The target is given as a name, and the check on the recorded address shows that the client
      // passes it on unresolved.
      auto back = runFor(ioc, echoThrough(session, connectTo("localhost", echo.local_endpoint().port()), big));
      ASSERT_TRUE(back) << back.error().text();
      // Compared inside EXPECT_TRUE so that a mismatch does not print both 300 KiB strings.
      EXPECT_TRUE(*back == big);
      EXPECT_EQ(n.violations(), std::vector<std::string>{});
      ASSERT_EQ(n.sessions().size(), 1u);
      EXPECT_EQ(n.sessions()[0].encrypted, encrypt);
      EXPECT_EQ(n.sessions()[0].target.Address, "localhost");
    }
  }
}

// Only the target record matters here: no payload is sent, and the node must see the command
// together with the protocol type derived from it.
TEST_F(TunnelSessionTest, UdpAssociateSendsCommandThreeAndProtocolTypeOne) {
  auto& n = startNode();
  auto c = cfg(n.address(), true);
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto conn = runFor(ioc, session.handleConnect(connectTo("0.0.0.0", 0, socks5::kCmdUdpAssociate)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto seen = n.sessions();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target.Command, 3);
  EXPECT_EQ(seen[0].target.ProtocolType, 1);
  EXPECT_EQ(n.violationCount(), 0u);
}

// Encrypt is set to true, so the false result comes from the protocol alone. Nothing is dialled;
// performHandshake creates a key only when this predicate holds.
TEST_F(TunnelSessionTest, QuicNeverSendsAKey) {
  config::ClientConfig c = cfg("127.0.0.1:1", true);
  c.Protocol = "quic";
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  EXPECT_FALSE(session.encryptionOn());
}

TEST_F(TunnelSessionTest, RefusedTokenFailsTheHandshakeWithTheNodesMessage) {
  auto& n = startNode({.refuseMessage = "token expired"});
  // With the cipher on, the refusal itself arrives encrypted, so the node's message is readable
  // only if the reply was decrypted correctly.
  for (bool encrypt : {false, true}) {
    auto c = cfg(n.address(), encrypt, "wrong-token");
    TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
    auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 9)));
    ASSERT_FALSE(conn);
    // The inner prefix comes from performHandshake and the outer one from handleConnect, whose
    // step was still kHandshake.
    EXPECT_EQ(conn.error().text(), "握手认证失败: 认证失败: token expired");
  }
  EXPECT_EQ(n.violationCount(), 0u);
  // A token must not reach the log at any level, even when it is refused.
  for (auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("wrong-token")));
}

TEST_F(TunnelSessionTest, UnknownProtocolFailsBeforeAnyResolution) {
  auto c = cfg("node.example:443", false);
  // The factory knows "tcp" only, so this also shows that protocol names are case-sensitive. The
  // server is a host name, so a resolver call would have been counted had the check come later.
  c.Protocol = "TCP";
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "连接服务器失败: 不支持的传输协议: TCP");
  EXPECT_EQ(resolves.calls, 0);
}

TEST_F(TunnelSessionTest, RefusedNodeGetsThreeAttemptsWithGrowingPauses) {
  RefusedPort refused(ioc);
  auto c = cfg(refused.address(), false);
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto start = Clock::now();
  auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
  auto took = Clock::now() - start;
  ASSERT_FALSE(conn);
  // The error code must survive the wrapping, since callers can test for it with is().
  EXPECT_TRUE(conn.error().is(net::error::connection_refused)) << conn.error().text();
  EXPECT_THAT(conn.error().text(), ::testing::StartsWith("连接服务器失败: "));
  EXPECT_GE(took, 40ms + 60ms);  // the pauses: the first, then half as long again

  // Two warnings for three attempts: the third failure has no retry to announce and is logged at
  // debug level instead.
  auto warns = log.at("WARN");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_THAT(warns[0], ::testing::StartsWith(fmt::format("连接失败 {}，重试 1/2: ", refused.address())));
  EXPECT_THAT(warns[1], ::testing::StartsWith(fmt::format("连接失败 {}，重试 2/2: ", refused.address())));
  auto debugs = log.at("DEBUG");
  EXPECT_THAT(debugs, ::testing::Contains(fmt::format("尝试连接到服务器 [1/1]: {}", refused.address())));
  EXPECT_THAT(debugs, ::testing::Contains(HasSubstr(fmt::format("连接失败: {} - ", refused.address()))));
}

TEST_F(TunnelSessionTest, AllAddressesFailingNamesHowManyWereTried) {
  RefusedPort a(ioc), b(ioc);
  resolves.list = {a.address(), b.address()};
  auto c = cfg("node.example:443", false);
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), ::testing::StartsWith("连接服务器失败: 连接到所有地址都失败了 (尝试了2个): "));
  // The code comes from the last dial and is still found beneath two layers of wrapping.
  EXPECT_TRUE(conn.error().is(net::error::connection_refused));
  EXPECT_EQ(resolves.calls, 1);
  // Two addresses with two retry warnings each; the list itself was resolved just once.
  EXPECT_EQ(log.at("WARN").size(), 4u);
  auto debugs = log.at("DEBUG");
  EXPECT_THAT(debugs, ::testing::Contains("使用Cloudflare DoH解析域名: node.example"));
  EXPECT_THAT(debugs, ::testing::Contains(fmt::format("DoH解析成功: node.example:443 -> [{} {}] (共2个IP)",
                                                      a.address(), b.address())));
  EXPECT_THAT(debugs, ::testing::Contains(fmt::format("尝试连接到服务器 [2/2]: {}", b.address())));
}

TEST_F(TunnelSessionTest, LaterAddressIsTriedAfterAnEarlierOneFails) {
  auto& n = startNode();
  RefusedPort refused(ioc);
  // The refused entry uses up its three attempts, the node then accepts, and the third entry must
  // never be dialled, so "[3/3]" may not appear in the log.
  resolves.list = {refused.address(), n.address(), "127.0.0.1:1"};
  auto c = cfg("node.example:443", false);
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto debugs = log.at("DEBUG");
  EXPECT_THAT(debugs, ::testing::Not(::testing::Contains(HasSubstr("[3/3]"))));
}

TEST_F(TunnelSessionTest, ResolutionFailureFallsBackToTheConfiguredAddress) {
  auto& n = startNode();
  resolves.fail = Error("no such host");
  // A name rather than an IP literal, so the resolver is asked and fails; the transport must then
  // resolve "localhost" itself to reach the node.
  auto c = cfg(fmt::format("localhost:{}", n.port()), false);
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_THAT(log.at("ERROR"), ::testing::Contains("DoH解析失败，尝试使用原始地址: no such host"));
}

TEST_F(TunnelSessionTest, EmptyResolutionIsAFailureNotASuccess) {
  auto c = cfg("node.example:443", false);
  // resolves is left at its default here, a successful answer with no addresses.
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), kFast);
  auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), ::testing::StartsWith("连接服务器失败: "));
}

TEST_F(TunnelSessionTest, BracketedIPv6IsDialledWithoutResolution) {
  RefusedPort refused(ioc);
  auto c = cfg(fmt::format("[::1]:{}", refused.port()), false);
  TunnelSession session(c, factory, fakeResolver(resolves), log.logger(), {.firstPause = 1ms});
  runFor(ioc, session.connectToServer());
  EXPECT_EQ(resolves.calls, 0);
  EXPECT_THAT(log.at("DEBUG"), ::testing::Contains(fmt::format("尝试连接到服务器 [1/1]: [::1]:{}", refused.port())));
}

// Many sessions started together, with a DoH service that never answers and a slow system
// resolver behind it: each falls back after its two queries of 5 s and dials the name through
// the slow lookup, all within one such wait rather than one after another.
TEST_F(TunnelSessionTest, SessionsStartedTogetherResolveSideBySide) {
  char dirTemplate[] = "/tmp/doh_stub_XXXXXX";
  ASSERT_TRUE(mkdtemp(dirTemplate));
  std::string dir = dirTemplate;
  tirnel::testing::ServiceProcess stub;
  ASSERT_EQ(stub.start(std::string(TIRNEL_SOURCE_DIR) + "/tests/service/doh_stub.py", {dir}, 20s), "");
  // The stub has to be running by now, because its port is part of the endpoint.
  doh::Resolver resolver({.endpoint = fmt::format("https://127.0.0.1:{}/dns-query", stub.port()),
                          .caFile = dir + "/cert.pem"});

  constexpr auto kLookupDelay = 1000ms;
  auto previous = SetSharedNameLookup(std::make_shared<SystemNameLookup>(
      [kLookupDelay](const std::string&) -> Result<AddressList> {
        std::this_thread::sleep_for(kLookupDelay);
        return AddressList{net::ip::make_address("127.0.0.1")};
      }));
  auto& n = startNode();
  auto nodePort = n.address().substr(n.address().rfind(':') + 1);
  auto c = cfg(fmt::format("node.mute.test:{}", nodePort), false);
  TunnelSession session(c, factory, resolver, log.logger(), kFast);

  constexpr int kSessions = 12;
  const auto start = Clock::now();
  // The sessions run on separate strands, but only this thread runs ioc, so the completion
  // handlers never overlap and plain variables will do.
  int done = 0, connected = 0;
  Clock::duration slowest{};
  for (int i = 0; i < kSessions; ++i)
    net::co_spawn(net::make_strand(ioc), session.handleConnect(connectTo("127.0.0.1", 9)),
                  [&](std::exception_ptr, Result<ConnectionPtr> conn) {
                    if (conn) {
                      ++connected;
                      (*conn)->close();
                    }
                    slowest = std::max(slowest, Clock::now() - start);
                    // Stopping ends run_for early. If a session hangs, run_for returns after 40 s
                    // and the check on done fails.
                    if (++done == kSessions) ioc.stop();
                  });
  ioc.run_for(40s);
  SetSharedNameLookup(previous);
  stub.stop();
  std::filesystem::remove_all(dir);

  EXPECT_EQ(done, kSessions);
  EXPECT_EQ(connected, kSessions);
  EXPECT_GE(slowest, 10s);
  // The bound is 10 + 2 + 2 = 14 s. Twelve system lookups in a row would alone bring the slowest
  // session to about 22 s, and twelve whole sessions in a row to over 130 s.
  EXPECT_LT(slowest, 10s + 2 * kLookupDelay + 2s) << "sessions waited for each other's lookups";
  // Each session must have gone through the fallback, or the timing above would have measured
  // something else.
  int fallbacks = 0;
  for (const auto& line : log.at("ERROR")) fallbacks += line.starts_with("DoH解析失败，尝试使用原始地址: ");
  EXPECT_EQ(fallbacks, kSessions);
}

// The other tests pass their own timings, so the defaults are pinned here.
TEST(SessionTimingTest, DefaultsAreThirtySecondsTwoSecondsAndThirtySeconds) {
  SessionTiming t;
  EXPECT_EQ(t.attemptLimit, 30s);
  EXPECT_EQ(t.firstPause, 2s);
  EXPECT_EQ(t.exchangeLimit, 30s);
}

// A node that reads the handshake request and answers with whatever the script makes of it.
using Script = std::function<Bytes(const nlohmann::json& request)>;

// Serves one connection. The script's bytes are sent as they are, so a script adds the length
// prefix itself through framed() or leaves it wrong on purpose. The peer then reads until a read
// fails, which is how it notices that the client has closed; closedByClient may be null when a
// test does not care.
net::awaitable<void> scriptedNode(tcp::acceptor& acc, Script script, bool* closedByClient) {
  auto [ec, sock] = co_await acc.async_accept(noThrow);
  if (ec) co_return;
  transport::TcpStream conn(std::move(sock));
  auto request = co_await receiveDataWithLength(conn);
  if (!request) co_return;
  Bytes reply = script(nlohmann::json::from_msgpack(*request));
  co_await conn.write(net::buffer(reply));
  std::array<char, 64> buf;
  for (;;) {
    auto n = co_await conn.readSome(net::buffer(buf));
    if (!n) break;
  }
  if (closedByClient) *closedByClient = true;
}

TEST_F(TunnelSessionTest, HandshakeFailuresFromTheNodesReply) {
  const Bytes accepted = nlohmann::json::to_msgpack({{"success", true}, {"message", ""}});
  struct Case {
    const char* name;
    bool encrypt;
    Script script;
    std::string wantPrefix;
  };
  // The oversized case sends only a length, 0x00100001 = 1048577, one above 1 MiB, and must fail
  // on that number without waiting for a body. The clear reply is a valid acceptance, but the
  // client decrypts it into bytes that the decoder rejects. The silent node sends nothing, so the
  // 300 ms exchange limit has to end the wait.
  std::vector<Case> table = {
      {"oversized reply", false, [](auto&) { return Bytes{0x00, 0x10, 0x00, 0x01}; },
       "握手认证失败: 数据包过大: 1048577 字节"},
      {"empty reply", false, [](auto&) { return framed({}); }, "握手认证失败: msgpack: "},
      {"reply left clear although the cipher is on", true, [&](auto&) { return framed(accepted); },
       "握手认证失败: msgpack: "},
      {"node goes silent", false, [](auto&) { return Bytes{}; }, "握手认证失败: "},
  };
  for (auto& c : table) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
    bool closed = false;
    net::co_spawn(ioc, scriptedNode(acc, c.script, &closed), net::detached);
    auto cf = cfg(fmt::format("127.0.0.1:{}", acc.local_endpoint().port()), c.encrypt);
    TunnelSession session(cf, factory, fakeResolver(resolves), log.logger(), kFast);
    auto conn = runFor(ioc, session.handleConnect(connectTo("127.0.0.1", 80)));
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), ::testing::StartsWith(c.wantPrefix));
    // An io_context that has stopped or run out of work does nothing until restarted. The extra
    // 200 ms let the scripted peer see the close and set the flag.
    ioc.restart();
    ioc.run_for(200ms);
    EXPECT_TRUE(closed) << "the session must close the connection it gives up on";
  }
}

TEST_F(TunnelSessionTest, ReplyTransformedByHandFromTheSentKeyIsAccepted) {
  tcp::acceptor acc(ioc, {net::ip::make_address("127.0.0.1"), 0});
  std::uint8_t firstByte = 0, keyByte = 0;
  // Worked here without the Cipher class: byte i ^ key[i % 16] ^ (i % 256).
  Script script = [&](const nlohmann::json& req) {
    auto key = crypto::Base64Decode(req.at("random_key").get<std::string>());
    Bytes reply = nlohmann::json::to_msgpack({{"success", true}, {"message", "ok"}});
    // XOR undoes itself, so this is what the client's Decrypt must reverse. Byte 0 is mixed with
    // key[0] and 0, byte 17 with key[1] and 17.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] ^= (*key)[i % 16] ^ static_cast<std::uint8_t>(i);
    firstByte = reply[0];
    keyByte = (*key)[0];
    return framed(reply);
  };
  net::co_spawn(ioc, scriptedNode(acc, script, nullptr), net::detached);
  auto cf = cfg(fmt::format("127.0.0.1:{}", acc.local_endpoint().port()), true);
  TunnelSession session(cf, factory, fakeResolver(resolves), log.logger(), kFast);
  // The two steps are called directly because handleConnect does not hand out the cipher that is
  // examined below.
  auto conn = runFor(ioc, session.connectToServer());
  ASSERT_TRUE(conn);
  auto cipher = runFor(ioc, session.performHandshake(**conn));
  ASSERT_TRUE(cipher) << cipher.error().text();
  ASSERT_TRUE(cipher->has_value());
  // 0x82 is how msgpack opens a map of two entries; at index 0 the counter adds nothing, so only
  // the key byte changes it.
  EXPECT_EQ(firstByte, 0x82 ^ keyByte);
  // The reply was decrypted on a clone, so the returned cipher has not advanced.
  EXPECT_EQ((*cipher)->position(), 0);
}

}  // namespace
}  // namespace tovan::client
