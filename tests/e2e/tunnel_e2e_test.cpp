// The built core and the test node as child processes, driven by curl and a SOCKS5 client.
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core_process.hpp"
#include "socks5_client.hpp"
#include "socks5_udp_client.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::ip::tcp;
using tirnel::testing::Socks5Client;
using tirnel::testing::Socks5UdpClient;
using tirnel::testing::Subprocess;
using tirnel::testing::ClosedPort;
using tirnel::testing::CoreProcess;
using tirnel::testing::HttpServer;
using tirnel::testing::PortPrintingProcess;
using tirnel::testing::kCoreEnv;
using tirnel::testing::TempDir;
using tirnel::testing::hashUntilEnd;
using tirnel::testing::exchangeThroughProxy;
using tirnel::testing::pseudoRandom;
using tirnel::testing::sha256;
using namespace std::chrono_literals;

// The test node for one protocol and token.
struct Node : PortPrintingProcess {
  // The protocol and token given here must be repeated in the core's settings, which tunnelTo
  // does; RefusedTokenFailsTheHandshake differs on purpose.
  Node(const std::string& protocol, const std::string& token)
      : PortPrintingProcess({TEST_NODE_BINARY, "--listen", "127.0.0.1:0", "--protocol", protocol, "--token", token}) {}
};

// clientJson is a run of JSON members without outer braces, so tests can join several pieces with
// commas, as the FakeDNS tests do with routing settings.
struct Core : CoreProcess {
  Core(const TempDir& dir, const std::string& clientJson) : CoreProcess(CORE_BINARY, dir, clientJson) {}
};

// The client settings for a tunnel to the test node.
std::string tunnelTo(const Node& node, const std::string& protocol, const std::string& token, bool encrypt) {
  return fmt::format(R"("server_addr":"127.0.0.1:{}","protocol":"{}","token":"{}","encrypt":{})", node.port(),
                     protocol, token, encrypt);
}

// code is curl's exit status, or -1 if it had not exited within the wait.
struct CurlResult {
  int code;
  std::string body;
  std::string err;
};

// socksFlag decides who resolves a host name: with --socks5-hostname curl hands the name to the
// proxy, with --socks5 it resolves the name itself and sends an address.
CurlResult curl(const std::string& socksFlag, std::uint16_t proxyPort, const std::string& url) {
  Subprocess::Options opts;
  opts.unsetEnv = kCoreEnv;
  Subprocess p({"/usr/bin/curl", "-sS", "--max-time", "30", socksFlag, "127.0.0.1:" + std::to_string(proxyPort), url},
               opts);
  // Ten seconds more than curl's own --max-time, so a stalled transfer normally ends with curl's
  // error text and not with -1.
  auto code = p.wait(40s);
  return {code.value_or(-1), p.out(), p.err()};
}

// One web server is shared, but each of the six combinations of protocol and encryption gets a
// fresh node and core, so no connection or log carries over.
TEST(TunnelEndToEnd, CurlFetchesThroughEachTransport) {
  TempDir web;
  std::string page = pseudoRandom(200000, 7);
  web.write("page.bin", page);
  HttpServer http(web.path());
  for (const char* protocol : {"tcp", "ws", "h2c"}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(std::string(protocol) + (encrypt ? " encrypted" : " plain"));
      Node node(protocol, "tok-e2e");
      TempDir dir;
      Core core(dir, tunnelTo(node, protocol, "tok-e2e", encrypt));
      auto r = curl("--socks5-hostname", core.port(), fmt::format("http://127.0.0.1:{}/page.bin", http.port()));
      EXPECT_EQ(r.code, 0) << r.err << core.output();
      // The comparison sits inside EXPECT_TRUE so that a failure reports the size and not 200000
      // binary bytes.
      EXPECT_TRUE(r.body == page) << "body of " << r.body.size() << " bytes differs";
    }
  }
}

TEST(TunnelEndToEnd, Carries64MiBEachWayThroughEachTransport) {
  // Built once outside the loops, 67108864 bytes each. The seeds differ so that swapped directions
  // would show.
  const std::string up = pseudoRandom(64u << 20, 1), down = pseudoRandom(64u << 20, 2);
  for (const char* protocol : {"tcp", "ws", "h2c"}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(std::string(protocol) + (encrypt ? " encrypted" : " plain"));
      Node node(protocol, "tok-bulk");
      TempDir dir;
      Core core(dir, tunnelTo(node, protocol, "tok-bulk", encrypt));
      exchangeThroughProxy(core.port(), up, down);
    }
  }
}

// Covers a node that refuses the connection and a protocol name the core does not know. "TCP" in
// capitals is rejected, so protocol names are case-sensitive; the client sees the same reply code
// 1 in both cases.
TEST(TunnelEndToEnd, NodeFailuresAnswerGeneralFailure) {
  ClosedPort closed;
  std::uint16_t closedPort = closed.port();
  struct Case { std::string client; std::vector<std::string> logHas; } cases[] = {
      {fmt::format(R"("server_addr":"127.0.0.1:{}","protocol":"ws")", closedPort),
       {"[WARN] ", "处理连接失败: 连接目标失败: 连接服务器失败: "}},
      {R"("server_addr":"127.0.0.1:9","protocol":"TCP")", {"处理连接失败: 连接目标失败: 连接服务器失败: 不支持的传输协议: TCP"}},
  };
  for (auto& c : cases) {
    TempDir dir;
    Core core(dir, c.client);
    Socks5Client client(core.port(), 30);
    EXPECT_EQ(client.connect("127.0.0.1", 80), 1);
    // The log is a separate stream from the SOCKS reply and may lag behind it, so the expected
    // text is passed for output() to wait on.
    const std::string& out = core.output("处理连接失败");
    for (auto& s : c.logHas) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
  }
}

// Three tries are one first attempt and two retries, logged as 1/2 and 2/2. The pauses add up to 5
// s, and the 4.5 s bound leaves some slack below that.
TEST(TunnelEndToEnd, RefusedNodeIsTriedThreeTimesWithPauses) {
  ClosedPort closed;
  std::uint16_t closedPort = closed.port();
  TempDir dir;
  Core core(dir, fmt::format(R"("server_addr":"127.0.0.1:{}","protocol":"tcp")", closedPort));
  Socks5Client client(core.port(), 30);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.connect("127.0.0.1", 80), 1);
  // The pauses of 2 s and 3 s come before the failure reply; a lower bound only.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  const std::string& out = core.output("处理连接失败");
  std::string address = fmt::format("127.0.0.1:{}", closedPort);
  for (const char* attempt : {"1/2", "2/2"})
    EXPECT_NE(out.find(fmt::format("[WARN] 连接失败 {}，重试 {}: ", address, attempt)), std::string::npos) << out;
  // A third retry would be logged with this prefix, so its absence fixes the upper limit on tries.
  EXPECT_EQ(out.find("重试 3/"), std::string::npos) << out;
}

TEST(TunnelEndToEnd, RefusedTokenFailsTheHandshake) {
  Node node("tcp", "the-right-token");
  TempDir dir;
  Core core(dir, fmt::format(R"("server_addr":"127.0.0.1:{}","protocol":"tcp","token":"a-wrong-token")", node.port()));
  Socks5Client client(core.port());
  EXPECT_EQ(client.connect("127.0.0.1", 80), 1);
  const std::string& out = core.output("处理连接失败");
  EXPECT_NE(out.find("握手认证失败: 认证失败: "), std::string::npos) << out;
  EXPECT_EQ(out.find("a-wrong-token"), std::string::npos) << "the token must never be logged";
}

TEST(RoutingEndToEnd, DirectAndBlockWithoutANode) {
  TempDir web;
  web.write("hello.txt", "hello through the core\n");
  HttpServer http(web.path());
  std::string url = fmt::format("http://127.0.0.1:{}/hello.txt", http.port());
  {  // "china_proxy" sends foreign destinations, loopback among them, direct
    TempDir dir;
    Core core(dir, R"("routing":{"builtin_mode":true,"routing_mode":"china_proxy"})");
    // curl gets a literal address, so the core has to route by IP and has no name to go by.
    auto r = curl("--socks5", core.port(), url);
    EXPECT_EQ(r.code, 0) << r.err << core.output();
    EXPECT_EQ(r.body, "hello through the core\n");
  }
  {
    TempDir dir;
    // With both actions set to block, the result does not depend on which class loopback falls
    // into.
    Core core(dir, R"("routing":{"builtin_mode":true,"chinese_action":"block","foreign_action":"block"})");
    auto r = curl("--socks5", core.port(), url);
    EXPECT_NE(r.code, 0);
    // curl names SOCKS5 in its error when the proxy turns the request down, which tells a refusal
    // from a plain timeout.
    EXPECT_NE(r.err.find("SOCKS5"), std::string::npos) << r.err;
    EXPECT_NE(core.output("处理连接失败").find("[ERROR] 处理连接失败: 连接被阻断: 127.0.0.1"), std::string::npos)
        << core.output();
  }
}

// A UDP echo server on its own thread; it stops with the object.
class UdpEcho {
 public:
  UdpEcho() {
    thread_ = std::thread([this] {
      // Larger than any UDP payload, so no datagram is cut short.
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{sock_.native_handle(), POLLIN, 0};
        // The 100 ms limit brings the loop back to look at stop_. With a bare blocking receive,
        // the destructor's join would wait forever once traffic ended.
        if (::poll(&p, 1, 100) <= 0) continue;
        net::ip::udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = sock_.receive_from(net::buffer(buf), from, 0, ec);
        if (!ec) sock_.send_to(net::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    // The flag must be set before the join; the thread then leaves within about one poll interval.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }

 private:
  // The socket needs this context at construction, so io_ comes first. The thread starts in the
  // constructor body, when the socket and stop_ already exist.
  net::io_context io_;
  net::ip::udp::socket sock_{io_, {net::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Each datagram travels from the client through the core and the node to the echo server and back,
// and must keep its boundaries and its content.
TEST(UdpEndToEnd, DatagramsComeBackIntactThroughEachTransport) {
  UdpEcho echo;
  for (const char* protocol : {"tcp", "ws", "h2c"}) {
    SCOPED_TRACE(protocol);
    Node node(protocol, "tok-udp");
    TempDir dir;
    // Encryption is on for tcp and h2c and off for ws, so both settings are covered in three
    // passes.
    Core core(dir, tunnelTo(node, protocol, "tok-udp", std::string(protocol) != "ws"));
    Socks5UdpClient client(core.port());
    ASSERT_EQ(client.reply(), 0) << core.output();
    EXPECT_EQ(client.relay().address().to_string(), "127.0.0.1");
    for (const char* host : {"127.0.0.1", "localhost"}) {
      // A single byte, a size near a usual network packet, and one far above it that the tunnel
      // must still deliver as one datagram.
      for (std::size_t size : {1u, 1400u, 60000u}) {
        SCOPED_TRACE(fmt::format("{} bytes to {}", size, host));
        // The size doubles as the seed, so a late echo of another size cannot be taken for this
        // one.
        const std::string payload = pseudoRandom(size, static_cast<unsigned>(size));
        client.sendTo(host, echo.port(), payload);
        auto back = client.receive();
        ASSERT_TRUE(back) << core.output();
        EXPECT_TRUE(back->payload == payload);
        EXPECT_EQ(back->fragment, 0);
        // Type 1 is IPv4 in SOCKS5: the reply names the numeric source even when the datagram was
        // sent to "localhost".
        EXPECT_EQ(back->atyp, 1);
        EXPECT_EQ(back->address, "127.0.0.1");
        EXPECT_EQ(back->port, echo.port());
      }
    }
    // The association ends with its control connection: its UDP port goes away.
    client.closeControl();
    EXPECT_TRUE(client.relayPortClosed());
    // An association the client ends by itself must not be logged as a failed connection.
    EXPECT_EQ(core.output().find("处理连接失败"), std::string::npos) << core.output();
  }
}

TEST(UdpEndToEnd, AssociationEndsWhenTheNodeGoesAway) {
  UdpEcho echo;
  // Held by pointer so that the node can be destroyed in the middle of the test, while the core
  // keeps running.
  auto node = std::make_unique<Node>("tcp", "tok-udp");
  TempDir dir;
  Core core(dir, tunnelTo(*node, "tcp", "tok-udp", false));
  Socks5UdpClient client(core.port());
  ASSERT_EQ(client.reply(), 0) << core.output();
  client.sendTo("127.0.0.1", echo.port(), "ping");
  // The round trip proves the tunnel works first; otherwise the checks below could pass on an
  // association that never came up.
  ASSERT_TRUE(client.receive());
  node.reset();  // the tunnel's far end is gone: the application must see its control connection end
  EXPECT_TRUE(client.controlEnded());
  EXPECT_TRUE(client.relayPortClosed());
}

// A UDP port that was free a moment ago, for the fake DNS server.
std::uint16_t freeUdpPort() {
  // Port 0 makes the system pick one, and the socket closes on return so that the core can bind
  // the number.
  net::io_context io;
  net::ip::udp::socket s(io, {net::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

struct Dig {
  std::string out;
  std::string status;  // NOERROR, NXDOMAIN, ...
  // Stays -1 when dig printed no answer count, which keeps "no reply" apart from a reply with zero
  // answers.
  int answers = -1;
};

// One try of 5 s, well inside the 20 s wait, so a server that stays silent gives an empty status
// and not a long series of retries.
Dig dig(std::uint16_t port, std::vector<std::string> query) {
  std::vector<std::string> argv = {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=5"};
  argv.insert(argv.end(), query.begin(), query.end());
  Subprocess p(argv);
  p.wait(20s);
  Dig d{p.out()};
  // "status: " is 8 characters long. In "status: NXDOMAIN, id" the match is at 0 and the comma at
  // 16, so 16 - 0 - 8 takes the 8 letters of NXDOMAIN.
  if (auto at = d.out.find("status: "); at != std::string::npos)
    d.status = d.out.substr(at + 8, d.out.find(',', at) - at - 8);
  if (auto at = d.out.find("ANSWER: "); at != std::string::npos) d.answers = std::stoi(d.out.substr(at + 8));
  return d;
}

// Gives just the record data. The trailing newline is removed so that the result can be compared
// or passed on to another query, as with -x below.
std::string digShort(std::uint16_t port, std::vector<std::string> query) {
  query.push_back("+short");
  auto out = dig(port, query).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Tests use their own pool inside 127/8, never the default 198.18.0.0/16.
std::string fakeDNSSettings(std::uint16_t port) {
  // Doubled braces are fmt's escape for literal ones. The tests rely on these values: addresses
  // start with 127.100. and records carry a TTL of 60.
  return fmt::format(R"("fakedns":{{"enabled":true,"listen_port":{},"ip_pool":"127.100.0.0/16","ttl":60}})", port);
}

TEST(FakeDNSEndToEnd, DigAgainstTheCore) {
  const auto port = freeUdpPort();
  TempDir dir;
  Core core(dir, fakeDNSSettings(port));
  ASSERT_NE(core.output("FakeDNS 服务器启动").find(fmt::format("FakeDNS 服务器启动: 127.0.0.1:{}", port)),
            std::string::npos) << core.output();

  const auto first = digShort(port, {"app.example.test", "A"});
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind("127.100.", 0), 0u) << first;
  EXPECT_EQ(digShort(port, {"app.example.test", "A"}), first) << "the same name twice gives the same address";
  // The reverse lookup has to lead back from the fake address to the name, printed by dig with its
  // closing dot.
  EXPECT_EQ(digShort(port, {"-x", first}), "app.example.test.");
  auto full = dig(port, {"app.example.test", "A", "+noall", "+answer"});
  EXPECT_NE(full.out.find("app.example.test.\t60\tIN\tA\t" + first), std::string::npos) << full.out;

  // NOERROR with no answers says that the name exists but has no such record. NXDOMAIN would tell
  // a resolver that the whole name is missing, its A record included.
  for (const char* type : {"AAAA", "MX", "TXT"}) {
    auto d = dig(port, {"app.example.test", type});
    EXPECT_EQ(d.status, "NOERROR") << type << "\n" << d.out;
    EXPECT_EQ(d.answers, 0) << type << "\n" << d.out;
  }
  // Inside the pool but given to no name, so there is nothing to point back to.
  auto unmapped = dig(port, {"-x", "127.100.200.200"});
  EXPECT_EQ(unmapped.status, "NXDOMAIN") << unmapped.out;
}

TEST(FakeDNSEndToEnd, AFakeAddressReachesItsNamesServer) {
  TempDir web;
  web.write("hello.txt", "hello by name\n");
  HttpServer http(web.path());  // listens on 127.0.0.1 only
  const auto port = freeUdpPort();
  TempDir dir;
  // "china_proxy" sends names it cannot place direct; no node is needed.
  Core core(dir, fakeDNSSettings(port) + R"(,"routing":{"builtin_mode":true,"routing_mode":"china_proxy"})");

  const auto fake = digShort(port, {"localhost", "A"});
  // Stops here on failure, because the URL below is built from this address.
  ASSERT_EQ(fake.rfind("127.100.", 0), 0u) << fake << core.output();
  // Nothing listens on the fake address itself: this works only if the core asks for the name.
  auto r = curl("--socks5", core.port(), fmt::format("http://{}:{}/hello.txt", fake, http.port()));
  EXPECT_EQ(r.code, 0) << r.err << core.output();
  EXPECT_EQ(r.body, "hello by name\n");

  auto unmapped = curl("--socks5", core.port(), fmt::format("http://127.100.250.250:{}/hello.txt", http.port()));
  EXPECT_NE(unmapped.code, 0) << "an address never handed out goes on as itself";
}

TEST(FakeDNSEndToEnd, AssociationAnswersPort53ItselfWhileFakeDNSRuns) {
  Node node("tcp", "tok-udp");
  TempDir dir;
  Core core(dir, tunnelTo(node, "tcp", "tok-udp", false) + "," + fakeDNSSettings(freeUdpPort()));
  Socks5UdpClient client(core.port());
  ASSERT_EQ(client.reply(), 0) << core.output();
  // id 0x0101, RD, one question: app.test A IN.
  const std::string query("\x01\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x03" "app\x04test\x00\x00\x01\x00\x01", 26);
  client.sendTo("127.0.0.1", 53, query);  // nothing listens there: only the core can answer
  auto back = client.receive();
  ASSERT_TRUE(back) << core.output();
  EXPECT_EQ(back->address, "127.0.0.1");
  EXPECT_EQ(back->port, 53);
  // The query is 26 bytes: 12 of header, 10 of name, 4 of type and class. The shortest A record
  // adds 16: a 2-byte name pointer, 2 of type, 2 of class, 4 of TTL, 2 of length and 4 of address.
  ASSERT_GE(back->payload.size(), 26u + 16u);
  EXPECT_EQ(back->payload.substr(0, 2), "\x01\x01");
  EXPECT_EQ(static_cast<unsigned char>(back->payload[7]), 1u) << "one answer";
  // The single answer comes last, so its address is the final four bytes; 0x7f 0x64 is 127.100.
  auto rdata = back->payload.substr(back->payload.size() - 4);
  EXPECT_EQ(rdata.substr(0, 2), "\x7f\x64") << "an address from 127.100.0.0/16";
}

TEST(FakeDNSEndToEnd, APortInUseKeepsFakeDNSOffAndTheCoreRunning) {
  net::io_context io;
  // The socket stays open for the whole test, so the core's own bind to this port has to fail.
  net::ip::udp::socket taken(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();
  TempDir dir;
  Core core(dir, fakeDNSSettings(port) + R"(,"routing":{"builtin_mode":true,"routing_mode":"china_proxy"})");
  const auto& out = core.output("启动 FakeDNS 失败");
  EXPECT_NE(out.find(fmt::format("[ERROR] 启动 FakeDNS 失败: 启动DNS服务器失败: listen udp 127.0.0.1:{}: bind: ", port)),
            std::string::npos) << out;
  EXPECT_EQ(out.find("FakeDNS 服务器启动"), std::string::npos) << out;
  EXPECT_NE(out.find("SOCKS5 服务器启动在端口"), std::string::npos) << out;
}

}  // namespace
