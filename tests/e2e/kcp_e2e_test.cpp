// The built core over "kcp" to the test node program, through our lossy UDP relay.
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_process.hpp"
#include "lossy_udp_relay.hpp"
#include "socks5_client.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;
using tirnel::testing::CoreProcess;
using tirnel::testing::PortPrintingProcess;
using tirnel::testing::Socks5Client;
using tirnel::testing::kCoreEnv;
using tirnel::testing::Subprocess;
using tirnel::testing::TempDir;
using tirnel::testing::pseudoRandom;
using tirnel::testing::sha256;
using tovan::testsupport::LossyUdpRelay;
using namespace std::chrono_literals;

// The far end of the chain: curl or Socks5Client speaks SOCKS5 to the core, the core sends KCP
// datagrams to the relay's port, and the relay passes them on to this node. Listening on port 0
// lets the system choose a free port, which the relay then needs as its target. The token must
// match the one in Core's settings.
struct KcpNode : PortPrintingProcess {
  KcpNode()
      : PortPrintingProcess({TEST_NODE_BINARY, "--listen", "127.0.0.1:0", "--protocol", "kcp", "--token", "tok-kcp",
                             "--strict"}) {}
};

struct Core : CoreProcess {
  // nodePort is whatever UDP port the core should dial: the relay's in the loss test, a silent
  // socket's in the other. fmt prints the bool as true or false, so it is valid JSON unquoted.
  Core(const TempDir& dir, std::uint16_t nodePort, bool encrypt)
      : CoreProcess(CORE_BINARY, dir,
                    fmt::format(R"("server_addr":"127.0.0.1:{}","protocol":"kcp","token":"tok-kcp","encrypt":{})",
                                nodePort, encrypt)) {}
};

// The relay's loop on a thread of its own, beside the child processes.
class RelayThread {
 public:
  RelayThread(std::uint16_t target, LossyUdpRelay::Options options)
      : relay_(std::make_shared<LossyUdpRelay>(ioc_.get_executor(),
                                               udp::endpoint(net::ip::make_address("127.0.0.1"), target), options)) {
    // Starting comes before the thread, because run() returns as soon as the context has no work,
    // and because no handler can then run beside start().
    relay_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RelayThread() {
    // The stop is posted so that it runs on the loop's thread, between handlers. The join then
    // waits until the loop has run out of work, before any member is destroyed.
    net::post(ioc_, [this] { relay_->stop(); });
    thread_.join();
  }
  std::uint16_t port() const { return relay_->endpoint().port(); }
  LossyUdpRelay& relay() { return *relay_; }

 private:
  // Declared before relay_, so it is destroyed after it: the relay uses this context's executor.
  net::io_context ioc_;
  std::shared_ptr<LossyUdpRelay> relay_;
  std::thread thread_;
};

// Returns what arrived, shorter than n if the stream ended or failed early; the caller compares
// sizes to notice that.
std::string readExactly(tcp::socket& s, std::size_t n) {
  std::string got(n, '\0');
  boost::system::error_code ec;
  auto r = net::read(s, net::buffer(got), ec);
  got.resize(r);
  return got;
}

// KCP has no end of stream to pass on, so both sides count bytes instead of reading to the end.
void exchangeCounted(std::uint16_t proxyPort, const std::string& up, const std::string& down) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string targetGot;
  std::thread target([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    timeval tv{120, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The target writes and reads at once. If both ends wrote 16 MiB before reading, full buffers
    // in each direction could stall them for good.
    std::thread w([&] {
      boost::system::error_code ec;
      net::write(s, net::buffer(down), ec);
    });
    targetGot = readExactly(s, up.size());
    w.join();
  });
  Socks5Client client(proxyPort, 120);
  const int reply = client.connect("127.0.0.1", acceptor.local_endpoint().port());
  EXPECT_EQ(reply, 0);
  if (reply != 0) {
    tcp::socket unblock(io);  // the target waits in accept
    unblock.connect(acceptor.local_endpoint());
    target.join();
    return;
  }
  std::thread w([&] {
    boost::system::error_code ec;
    net::write(client.socket(), net::buffer(up), ec);
  });
  std::string clientGot = readExactly(client.socket(), down.size());
  // Both joins come before the checks, since targetGot is filled on the target's thread.
  w.join();
  target.join();
  EXPECT_EQ(targetGot.size(), up.size());
  EXPECT_EQ(clientGot.size(), down.size());
  // Comparing digests keeps a mismatch from printing megabytes of data.
  EXPECT_EQ(sha256(targetGot), sha256(up));
  EXPECT_EQ(sha256(clientGot), sha256(down));
}

class KcpEndToEnd : public ::testing::Test {};

TEST_F(KcpEndToEnd, CurlAndSixteenMiBThroughTenPercentLossAndReordering) {
  TempDir web;
  std::string page = pseudoRandom(200000, 7);
  web.write("page.bin", page);
  Subprocess http({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                   web.path().string()});
  // This is the tail of Python's "Serving HTTP on ... port N (...) ..." line, so once it is seen
  // the port number is there to parse.
  ASSERT_TRUE(http.waitForOutput(") ..."));
  auto httpPort = std::stoi(http.out().substr(http.out().find(" port ") + 6));

  // Different seeds make the two directions differ, so data sent back to its own sender would not
  // pass.
  const std::string up = pseudoRandom(16u << 20, 3), down = pseudoRandom(16u << 20, 4);
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    KcpNode node;
    RelayThread relay(node.port(), {.loss = 0.10, .reorder = 0.05, .seed = encrypt ? 5u : 6u});
    TempDir dir;
    Core core(dir, relay.port(), encrypt);

    Subprocess::Options opts;
    opts.unsetEnv = kCoreEnv;
    Subprocess curl({"/usr/bin/curl", "-sS", "--max-time", "60", "--socks5-hostname",
                     fmt::format("127.0.0.1:{}", core.port()), fmt::format("http://127.0.0.1:{}/page.bin", httpPort)},
                    opts);
    // The 70 s wait is longer than curl's own 60 s limit, so curl gives up first and can say why.
    // A timeout here becomes -1.
    EXPECT_EQ(curl.wait(70s).value_or(-1), 0) << curl.err() << core.output();
    EXPECT_TRUE(curl.out() == page) << "body of " << curl.out().size() << " bytes differs";

    exchangeCounted(core.port(), up, down);
    if (HasFailure()) ADD_FAILURE() << core.output() << node.proc().err();
    // Without these two checks the test could pass on a run in which the relay disturbed nothing.
    EXPECT_GT(relay.relay().dropped(), 0u);
    EXPECT_GT(relay.relay().reordered(), 0u);
    EXPECT_EQ(relay.relay().clients(), 2u);  // a fresh UDP socket for each session
    EXPECT_LE(relay.relay().largestDatagram(), 1350u);  // both directions, parity included
    EXPECT_EQ(node.proc().wait(0ms), std::nullopt) << node.proc().err();  // --strict: no violation
  }
}

TEST_F(KcpEndToEnd, ANodeThatIsDownFailsWithinTheHandshakeLimit) {
  net::io_context io;
  // Bound but never answering: the port is open, so the core meets silence rather than a refusal.
  udp::socket silent(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  TempDir dir;
  Core core(dir, silent.local_endpoint().port(), false);
  const auto start = std::chrono::steady_clock::now();
  Socks5Client client(core.port(), 60);
  EXPECT_EQ(client.connect("127.0.0.1", 9), 1);  // general failure
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 32s);  // the 30 s handshake limit, or the dead link before it
  EXPECT_NE(core.output("握手认证失败").find("握手认证失败"), std::string::npos) << core.output();

  // The session is gone: nothing more reaches the node's address.
  silent.non_blocking(true);
  std::array<char, 1500> buf;
  boost::system::error_code ec;
  std::size_t seen = 0;
  // The receive that finds the queue empty is counted too: three waiting datagrams give seen = 4,
  // so a value above 1 means at least one arrived.
  for (ec = {}; !ec; ++seen) silent.receive(net::buffer(buf), 0, ec);
  EXPECT_GT(seen, 1u);  // it did try
  // Long enough for a session still alive to send again, which would make the next receive
  // succeed.
  std::this_thread::sleep_for(1500ms);
  silent.receive(net::buffer(buf), 0, ec);
  EXPECT_EQ(ec, net::error::would_block);
}

}  // namespace
