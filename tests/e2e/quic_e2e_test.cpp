// The test build of the core (it embeds the test root) and the test node over quic, as child
// processes, driven by curl and a SOCKS5 client.
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core_process.hpp"
#include "socks5_client.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::ip::tcp;
using tirnel::testing::CoreProcess;
using tirnel::testing::HttpServer;
using tirnel::testing::PortPrintingProcess;
using tirnel::testing::Socks5Client;
using tirnel::testing::kCoreEnv;
using tirnel::testing::Subprocess;
using tirnel::testing::TempDir;
using tirnel::testing::exchangeThroughProxy;
using tirnel::testing::pseudoRandom;
using tirnel::testing::sha256;
using namespace std::chrono_literals;

const std::string kCerts = TOVAN_TEST_CERTS_DIR;
// The node presents the certificate `cert` from the tests' own certificates.
struct QuicNode : PortPrintingProcess {
  explicit QuicNode(const std::string& token, const std::string& cert = "root")
      : PortPrintingProcess({TEST_NODE_BINARY, "--listen", "127.0.0.1:0", "--protocol", "quic", "--token", token,
                             "--strict", "--cert", kCerts + "/" + cert + ".pem", "--key", kCerts + "/" + cert + ".key"}) {}
};

struct Core : CoreProcess {
  Core(const TempDir& dir, const QuicNode& node, const std::string& token, bool encrypt)
      : CoreProcess(TEST_CORE_BINARY, dir,
                    fmt::format(R"("server_addr":"127.0.0.1:{}","protocol":"quic","token":"{}","encrypt":{})",
                                node.port(), token, encrypt)) {}
  // The QUIC handshake with its retries can take longer than the other transports' dials.
  const std::string& output(const std::string& waitFor) { return CoreProcess::output(waitFor, 20s); }
};

// curl fetching the web server's page.bin through the core, started and left running.
std::unique_ptr<Subprocess> fetchPage(Core& core, HttpServer& http) {
  Subprocess::Options opts;
  opts.unsetEnv = kCoreEnv;
  return std::make_unique<Subprocess>(
      std::vector<std::string>{"/usr/bin/curl", "-sS", "--max-time", "30", "--socks5-hostname",
                               "127.0.0.1:" + std::to_string(core.port()),
                               fmt::format("http://127.0.0.1:{}/page.bin", http.port())},
      opts);
}

TEST(QuicEndToEnd, CurlFetchesThroughQuicWithoutTheCoreCipher) {
  TempDir web;
  std::string page = pseudoRandom(300000, 11);
  web.write("page.bin", page);
  HttpServer http(web.path());
  QuicNode node("tok-quic");
  TempDir dir;
  // encrypt true: QUIC's TLS replaces the cipher, and the strict node would end on a random_key
  // it did not expect only if the transport were not quic, so the log is the check here.
  Core core(dir, node, "tok-quic", true);
  EXPECT_NE(core.output("加密: ").find("客户端配置 - 协议: quic, 服务器地址: 127.0.0.1:" + std::to_string(node.port()) +
                                       ", 加密: false"),
            std::string::npos)
      << core.output("");
  auto curl = fetchPage(core, http);
  EXPECT_EQ(curl->wait(40s).value_or(-1), 0) << curl->err() << core.output("");
  EXPECT_TRUE(curl->out() == page) << "body of " << curl->out().size() << " bytes differs";
}

// The core sets GnuTLS up at its first QUIC dial; here the first dials come from several
// connections at once, on several workers.
TEST(QuicEndToEnd, FirstDialsFromManyConnectionsAtOnce) {
  TempDir web;
  std::string page = pseudoRandom(50000, 12);
  web.write("page.bin", page);
  HttpServer http(web.path());
  QuicNode node("tok-first");
  TempDir dir;
  Core core(dir, node, "tok-first", false);
  std::vector<std::unique_ptr<Subprocess>> fetches;
  for (int i = 0; i < 8; ++i) fetches.push_back(fetchPage(core, http));
  for (auto& curl : fetches) {
    EXPECT_EQ(curl->wait(40s).value_or(-1), 0) << curl->err() << core.output("");
    EXPECT_TRUE(curl->out() == page) << "body of " << curl->out().size() << " bytes differs";
  }
}

TEST(QuicEndToEnd, Carries16MiBEachWayIntact) {
  const std::string up = pseudoRandom(16u << 20, 3), down = pseudoRandom(16u << 20, 4);
  QuicNode node("tok-bulk");
  TempDir dir;
  Core core(dir, node, "tok-bulk", false);
  exchangeThroughProxy(core.port(), up, down);
}

// Every attempt fails verification; the session's retries and its last error carry the QUIC text.
TEST(QuicEndToEnd, ANodeWithAnotherCertificateFailsEveryAttempt) {
  for (const char* cert : {"wrong-name", "other-root"}) {
    SCOPED_TRACE(cert);
    QuicNode node("tok", cert);
    TempDir dir;
    Core core(dir, node, "tok", false);
    Socks5Client client(core.port(), 30);
    EXPECT_EQ(client.connect("127.0.0.1", 80), 1);
    const std::string& out = core.output("处理连接失败");
    const std::string address = fmt::format("127.0.0.1:{}", node.port());
    for (const char* attempt : {"1/2", "2/2"})
      EXPECT_NE(out.find(fmt::format("[WARN] 连接失败 {}，重试 {}: failed to dial QUIC: TLS handshake: ", address, attempt)),
                std::string::npos)
          << out;
    EXPECT_NE(out.find("处理连接失败: 连接目标失败: 连接服务器失败: failed to dial QUIC: TLS handshake: "
                       "The certificate is NOT trusted."),
              std::string::npos)
        << out;
  }
}

}  // namespace
