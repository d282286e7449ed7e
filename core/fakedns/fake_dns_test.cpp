/*
 * Runs the service end to end: real queries over loopback UDP, direct calls to the provider
 * methods, and checks on the counters and the log text. The fixture runs an io_context on a second
 * thread for the service, while the test thread sends queries with blocking sockets and reads the
 * results. Both sides meet in the Statistics counters and in the log file, which the service may
 * update a little after a reply has arrived, so tests that depend on such late updates poll for
 * them. The last test checks the parsing of reverse names by itself.
 */
#include "fakedns/fake_dns.hpp"

#include <poll.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "fakedns/dns_message.hpp"
#include "fakedns/dns_server.hpp"

namespace tovan::fakedns {
namespace {

using net::ip::udp;

// The fixed /16 makes the first address predictable, and the TTL of 120 is looked for in the
// answer. With v6 empty, Start builds a plain Pool; otherwise it builds a UnifiedPool.
config::FakeDNSConfig settings(std::string v6 = "") {
  auto c = config::GetDefaultFakeDNSConfig();
  c.Enabled = true;
  c.IPPool = "127.100.0.0/16";
  c.IPv6Pool = std::move(v6);
  c.TTL = 120;
  return c;
}

// The service on an io_context of its own thread, a logger into a file, and a UDP client.
class FakeDNSTest : public ::testing::Test {
 protected:
  // The thread starts in the body, when the members are built. guard_ keeps run() from returning
  // while there is no work yet.
  FakeDNSTest() : logFile_(std::tmpfile()), log_("debug", logFile_) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeDNSTest() override {
    // The order matters: the service stops while its thread still runs, then the io_context ends
    // and the thread is joined, and only after that is the file closed, since the service logs
    // into it from that thread.
    if (fake_) fake_->Stop();
    guard_.reset();
    io_.stop();
    thread_.join();
    std::fclose(logFile_);
  }

  Result<> start(config::FakeDNSConfig cfg, Clock::duration statsEvery = 30s, std::string at = "127.0.0.1:0") {
    // Replaces the service of an earlier call, so a test that calls this again must have stopped
    // that one or seen its start fail. Port 0 lets the system choose a free port, which ask reads
    // back through serverPort.
    fake_ = FakeDNS::New(std::move(cfg), log_, statsEvery);
    return fake_->Start(io_.get_executor(), at);
  }

  // Reads the log from its beginning on each call, so a caller can repeat it until an expected
  // line turns up.
  std::string logText() {
    std::fflush(logFile_);
    std::rewind(logFile_);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, logFile_)) s.append(buf, n);
    return s;
  }

  // One query to the server; the decoded reply, or an error after 5 s.
  Result<DNSMessage> ask(const std::string& name, std::uint16_t type) {
    DNSMessage q;
    // A new ID for each query lets the check below tell its reply from that of another query.
    q.Hdr.ID = ++id_;
    q.Hdr.RD = true;
    q.Questions.push_back({name, type, kClassIN});
    auto wire = EncodeMessage(q);
    if (!wire) return wire.error();
    net::io_context io;
    udp::socket s(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    s.send_to(net::buffer(*wire), udp::endpoint(net::ip::make_address("127.0.0.1"), fake_->serverPort()));
    pollfd p{s.native_handle(), POLLIN, 0};
    // The blocking receive has no time limit of its own; poll supplies it, so a lost reply fails
    // the test and does not hang it.
    if (::poll(&p, 1, 5000) <= 0) return Error("no reply");
    Bytes buf(4096);
    auto n = s.receive(net::buffer(buf));
    auto reply = DecodeMessage(std::span(buf.data(), n));
    if (reply && reply->Hdr.ID != q.Hdr.ID) return Error("reply to another query");
    return reply;
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::FILE* logFile_;
  logger::Logger log_;
  std::shared_ptr<FakeDNS> fake_;
  std::uint16_t id_ = 0;
};

// An A record carries the address in network order, first octet first. Data must hold at least
// four bytes.
ip::address_v4 aOf(const ResourceRecord& rr) { return ip::address_v4({rr.Data[0], rr.Data[1], rr.Data[2], rr.Data[3]}); }

TEST_F(FakeDNSTest, AnswersFromThePoolAndFindsTheNameAgain) {
  ASSERT_TRUE(start(settings()));
  auto first = ask("www.example.test.", kTypeA);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->Hdr.QR && first->Hdr.AA && first->Hdr.RA && first->Hdr.RD);
  EXPECT_EQ(first->Hdr.Rcode, kRcodeSuccess);
  ASSERT_EQ(first->Answers.size(), 1u);
  const auto& rr = first->Answers[0];
  EXPECT_EQ(rr.Name, "www.example.test.");
  EXPECT_EQ(rr.Type, kTypeA);
  EXPECT_EQ(rr.TTL, 120u);
  auto ip = aOf(rr);
  EXPECT_TRUE(fake_->IsFakeIP(ip::address(ip)));
  EXPECT_EQ(ip.to_string(), "127.100.0.1");

  auto again = ask("www.example.test.", kTypeA);
  ASSERT_TRUE(again && again->Answers.size() == 1);
  EXPECT_EQ(aOf(again->Answers[0]), ip);

  // Reverse names list the octets backwards: this one asks for 127.100.0.1.
  auto ptr = ask("1.0.100.127.in-addr.arpa.", kTypePTR);
  ASSERT_TRUE(ptr && ptr->Answers.size() == 1);
  EXPECT_EQ(ptr->Answers[0].Type, kTypePTR);
  // The mapper holds the name without its final dot, and the answer has it again. Comparing with a
  // freshly built record avoids decoding the name here.
  EXPECT_EQ(ptr->Answers[0].Data, PTRRecord(".", 0, "www.example.test.")->Data);

  struct Empty {
    const char* name;
    std::uint16_t type;
    std::uint8_t rcode;
  } empties[] = {
      {"www.example.test.", kTypeMX, kRcodeSuccess},    // a type not served: the name still exists
      {"www.example.test.", kTypeAAAA, kRcodeSuccess},  // no IPv6 pool
      {"9.9.100.127.in-addr.arpa.", kTypePTR, kRcodeNameError},  // in the pool, never handed out
      {"1.0.0.10.in-addr.arpa.", kTypePTR, kRcodeNameError},
      {"1.0.100.in-addr.arpa.", kTypePTR, kRcodeNameError},
  };
  // Both outcomes carry no answer, and the code tells them apart: success where the name exists
  // but has no record of that type, a name error where a reverse name leads to nothing. The last
  // entry has three octets only, so no address can be read from it.
  for (const auto& e : empties) {
    auto r = ask(e.name, e.type);
    ASSERT_TRUE(r) << e.name;
    EXPECT_EQ(r->Hdr.Rcode, e.rcode) << e.name << " " << TypeName(e.type);
    EXPECT_TRUE(r->Answers.empty()) << e.name;
  }

  // The server counts a response once its send completes, which can be after our receive.
  auto s = fake_->Stats();
  // Eight queries went out: two A, one PTR and the five of the table. The wait ends after 200
  // rounds of 10 ms, about 2 s, and the checks below then report what is missing.
  for (int i = 0; i < 200 && s["dns_responses"] < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s = fake_->Stats();
  }
  EXPECT_EQ(s["dns_queries"], 8);
  EXPECT_EQ(s["dns_responses"], 8);
  EXPECT_EQ(s["dns_errors"], 0);
  EXPECT_EQ(s["mapping_total"], 1);
  EXPECT_EQ(s["ip_allocated"], 1);
  // The /16 has 65534 usable addresses, less the one handed out.
  EXPECT_EQ(s["ip_available"], 65533);
  // Hits: the second A and the PTR; misses: the first A and the unmapped address in the pool.
  EXPECT_EQ(s["mapping_hits"], 2);
  EXPECT_EQ(s["mapping_misses"], 2);
  EXPECT_EQ(s["hit_rate"], 50);
  auto log = logText();
  EXPECT_NE(log.find("[DEBUG] DNS查询: www.example.test. (MX)"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] FakeDNS: 分配 www.example.test -> 127.100.0.1"), std::string::npos) << log;
}

TEST_F(FakeDNSTest, IPv6PoolAnswersAAAA) {
  ASSERT_TRUE(start(settings("fd00:7f64::/64")));
  EXPECT_TRUE(fake_->SupportsIPv6());
  auto r = ask("six.test.", kTypeAAAA);
  ASSERT_TRUE(r && r->Answers.size() == 1);
  EXPECT_EQ(r->Answers[0].Type, kTypeAAAA);
  ip::address_v6::bytes_type b;
  std::copy(r->Answers[0].Data.begin(), r->Answers[0].Data.end(), b.begin());
  ip::address six{ip::address_v6(b)};
  // The host part is random, so the test checks the range and the way back to the name and not a
  // fixed address.
  EXPECT_TRUE(fake_->IsFakeIP(six));
  EXPECT_EQ(fake_->GetDomain(six), "six.test");
  // The query has already mapped the name, so this call must find the same address and not draw
  // another.
  EXPECT_EQ(fake_->AllocateV6("six.test."), six.to_v6());
}

TEST_F(FakeDNSTest, ProviderBeforeAndAfterStop) {
  auto before = FakeDNS::New(settings(), log_);
  // Without a Start there is no state yet; the lookup must return empty before it needs one.
  EXPECT_FALSE(before->Allocate("x")) << "not running yet";
  ASSERT_TRUE(start(settings()));
  auto a = fake_->Allocate("name.test.");
  ASSERT_TRUE(a);
  EXPECT_EQ(fake_->Allocate("name.test"), a) << "one trailing dot is dropped";
  EXPECT_NE(fake_->Allocate("NAME.test"), a) << "case is kept";
  EXPECT_EQ(fake_->GetDomain(ip::address(*a)), "name.test");
  EXPECT_FALSE(fake_->GetDomain(ip::make_address("10.1.1.1")));
  EXPECT_FALSE(fake_->IsFakeIP(ip::make_address("10.1.1.1")));
  EXPECT_FALSE(fake_->AllocateV6("name.test")) << "no IPv6 pool";
  auto s = fake_->Stats();
  EXPECT_EQ(s["mapping_hits"], 2);  // the second Allocate and the GetDomain; outside the pool counts nothing
  // The misses are the first Allocate and the one for NAME.test; AllocateV6 returned before
  // counting.
  EXPECT_EQ(s["mapping_misses"], 2);

  auto again = fake_->Start(io_.get_executor(), "127.0.0.1:0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "FakeDNS already running");

  ASSERT_TRUE(fake_->Stop());
  EXPECT_FALSE(fake_->IsRunning());
  // The mapping still exists inside the service, yet the stopped state hides it from lookups.
  EXPECT_FALSE(fake_->IsFakeIP(ip::address(*a)));
  EXPECT_FALSE(fake_->GetDomain(ip::address(*a)));
  EXPECT_FALSE(fake_->Allocate("name.test"));
  EXPECT_TRUE(fake_->Stop()) << "a second Stop does nothing";
  EXPECT_NE(logText().find("[INFO] FakeDNS服务已停止"), std::string::npos);
}

TEST_F(FakeDNSTest, StartFailuresNameTheirCause) {
  // An IPv6 range in the IPv4 field, with no IPv6 pool set, goes to Pool::New directly and its
  // error is wrapped once.
  auto v6AsV4 = settings();
  v6AsV4.IPPool = "fc00::/64";
  auto r = start(v6AsV4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "创建IPv4池失败: 只支持IPv4地址池");
  EXPECT_FALSE(fake_->IsRunning());

  auto unified = settings("fc00::/64");
  unified.IPPool = "127.100.0.0/31";
  r = start(unified);
  ASSERT_FALSE(r);
  // With an IPv6 pool set, the error passes through UnifiedPool::New and then Start, so it carries
  // two prefixes. Searching backwards from position 0 makes this a test for how the text begins.
  EXPECT_EQ(r.error().text().rfind("创建统一IP池失败: 创建IPv4池失败: IPv4地址池前缀 /31 过长", 0), 0u) << r.error().text();

  // A port in use: the service does not start (and so the SOCKS5 side gets no provider).
  udp::socket taken(io_, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto at = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  r = start(settings(), 30s, at);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("启动DNS服务器失败: listen udp {}: bind: Address already in use", at));
  EXPECT_FALSE(fake_->IsRunning());
}

TEST_F(FakeDNSTest, LogsStatisticsPeriodically) {
  ASSERT_TRUE(start(settings(), 50ms));
  // Polls for up to about 2 s, many times the 50 ms interval, as the line is written on the other
  // thread.
  auto wait = [&](const std::string& what) {
    for (int i = 0; i < 200; ++i) {
      if (logText().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(wait("[DEBUG] FakeDNS统计: 映射=0, 命中率=0.0%, 池使用=0.0%")) << logText();
  for (int i = 0; i < 3; ++i) fake_->Allocate("n" + std::to_string(i));
  // n0 is mapped already, so this is one hit after three misses: 1 / 4 = 25.0%. Three of 65534
  // addresses are about 0.005%, which rounds to 0.0%.
  fake_->Allocate("n0");
  EXPECT_TRUE(wait("[DEBUG] FakeDNS统计: 映射=3, 命中率=25.0%, 池使用=0.0%")) << logText();
}

// The octets come reversed, with or without the final dot. The suffix must be in lower case,
// exactly four labels must precede it, and each must be a number up to 255.
TEST(ExtractIPFromPTR, OnlyFourLabelsUnderInAddrArpa) {
  EXPECT_EQ(extractIPFromPTR("4.3.2.1.in-addr.arpa."), ip::make_address_v4("1.2.3.4"));
  EXPECT_EQ(extractIPFromPTR("4.3.2.1.in-addr.arpa"), ip::make_address_v4("1.2.3.4"));
  for (const char* bad : {"4.3.2.1.IN-ADDR.ARPA.", "3.2.1.in-addr.arpa.", "5.4.3.2.1.in-addr.arpa.", "x.3.2.1.in-addr.arpa.",
                          "256.3.2.1.in-addr.arpa.", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.",
                          "in-addr.arpa."})
    EXPECT_FALSE(extractIPFromPTR(bad)) << bad;
}

}  // namespace
}  // namespace tovan::fakedns
