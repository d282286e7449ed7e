// curl through the converter to a local web server, over our SOCKS5 fixture and over the built core.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/console_test_util.hpp"
#include "http_proxy/http_proxy.hpp"
#include "http_proxy/http_proxy_test_util.hpp"
#include "service/service_process.hpp"
#include "socks5_test_server.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace tirnel::http_proxy {
namespace {

using testing::Subprocess;
using testing::TempDir;
using namespace std::chrono_literals;

const std::vector<std::string> kProxyEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                            "all_proxy",  "no_proxy",    "NO_PROXY"};

// Python's own server takes no absolute-form target; this script's does.
class WebServer {
 public:
  explicit WebServer(const std::filesystem::path& root) {
    auto failure = proc_.start(TIRNEL_SOURCE_DIR "/tests/service/web_server.py", {root.string()}, 10s);
    EXPECT_EQ(failure, "");
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(proc_.port()); }

 private:
  testing::ServiceProcess proc_;
};

class Core {
 public:
  // The port is picked before the process exists, since the core learns it from the config file
  // written here.
  explicit Core(const TempDir& dir) : port_(testing::freePort()) {
    // "china_proxy" sends foreign destinations, loopback among them, direct: no node needed.
    auto file = dir.write("core.json", fmt::format(R"({{"log_level":"info","client":{{"socks5_port":{},)"
                                                   R"("server_addr":"127.0.0.1:9","token":"t","protocol":"tcp",)"
                                                   R"("routing":{{"builtin_mode":true,"routing_mode":"china_proxy"}}}}}})",
                                                   port_));
    Subprocess::Options opts;
    opts.unsetEnv = {"LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT"};
    proc_ = std::make_unique<Subprocess>(std::vector<std::string>{CORE_BINARY, "-config", file.string()}, opts);
    // Holding the constructor until this output appears keeps the first fetch from racing the
    // core's start.
    EXPECT_TRUE(proc_->waitForOutput("按 Ctrl+C 停止...\n")) << proc_->out() << proc_->err();
  }
  ~Core() {
    // An interrupt must end the core in order: exit code 0 within ten seconds, with its error
    // output shown otherwise.
    proc_->signal(SIGINT);
    EXPECT_EQ(proc_->wait(10s), 0) << proc_->err();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<Subprocess> proc_;
};

class Converter {
 public:
  // Port 0 in the settings lets the system pick a free one, so the real number is read back from
  // the acceptor before that is moved into the serving task.
  explicit Converter(std::uint16_t socks_port)
      : settings_(std::make_shared<const HttpProxy>(HttpProxy{fmt::format("127.0.0.1:{}", socks_port), 0})) {
    auto acceptor = bind_http_proxy(io_.get_executor(), *settings_);
    EXPECT_TRUE(acceptor) << (acceptor ? "" : acceptor.error().message());
    port_ = acceptor->local_endpoint().port();
    net::co_spawn(io_, serve_http_proxy(std::move(*acceptor), settings_), net::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Converter() {
    // Dropping the guard alone would not end run(), because the accept loop stays pending; stop()
    // makes both threads return, and they must be joined before io_ goes away.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::io_context io_;
  // Declared after io_, whose executor it takes; it keeps run() from returning while no work is
  // queued.
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<const HttpProxy> settings_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// curl's output file's digest and its exit code.
std::pair<int, std::string> fetch(const TempDir& dir, std::vector<std::string> args) {
  auto out = dir.path() / "fetched";
  // Both fetches write to the same path, so a file left by the first could pass for the result of
  // a second that failed.
  std::filesystem::remove(out);
  // curl gives up after 20 seconds, ahead of the 30 seconds waited below, so a stalled transfer
  // ends with curl's own exit code.
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "20", "-o", out.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess::Options opts;
  opts.unsetEnv = kProxyEnv;
  Subprocess curl(argv, opts);
  auto code = curl.wait(30s);
  std::ifstream in(out, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(code.has_value());
  return {code.value_or(-1), testing::sha256(body)};
}

void fetch_both_ways(std::uint16_t socks_port) {
  TempDir dir;
  // 3 << 20 is 3145728 bytes, enough to cross the relay in many pieces, so the digest would show a
  // lost or reordered one.
  std::string file = testing::pseudoRandom(3 << 20, 11);
  std::filesystem::create_directory(dir.path() / "www");
  dir.write("www/file.bin", file);
  WebServer web(dir.path() / "www");
  Converter converter(socks_port);
  auto proxy = fmt::format("http://127.0.0.1:{}", converter.port());
  auto url = fmt::format("http://127.0.0.1:{}/file.bin", web.port());
  EXPECT_EQ(fetch(dir, {"-x", proxy, url}), std::make_pair(0, testing::sha256(file)));        // plain request
  // Without -p curl hands an http URL to the proxy as a plain request; with it curl opens a tunnel
  // first, even for http.
  EXPECT_EQ(fetch(dir, {"-p", "-x", proxy, url}), std::make_pair(0, testing::sha256(file)));  // CONNECT tunnel
}

// curl asks two hosts over one connection to the converter; both origins keep their
// connections open, so only the converter can keep each request with its own host.
void two_hosts_on_one_connection(std::uint16_t socks_port) {
  testing::Origin a("A"), b("B");
  Converter converter(socks_port);
  Subprocess::Options opts;
  opts.unsetEnv = kProxyEnv;
  auto url_a = fmt::format("http://{}/a", a.host()), url_b = fmt::format("http://{}/b", b.host());
  Subprocess curl({"/usr/bin/curl", "-sS", "--max-time", "20", "-x", fmt::format("http://127.0.0.1:{}", converter.port()),
                   "-H", "Cookie: secret=1", url_a, url_b},
                  opts);
  EXPECT_EQ(curl.wait(30s), 0) << curl.err();
  EXPECT_EQ(curl.out(), a.answer(url_a) + b.answer(url_b));
  ASSERT_EQ(a.seen().size(), 1u);
  EXPECT_EQ(a.seen()[0].target, url_a);
  ASSERT_EQ(b.seen().size(), 1u);
  EXPECT_EQ(b.seen()[0].target, url_b);
  EXPECT_EQ(b.seen()[0].host, b.host());
}

TEST(HttpProxyCurl, TwoHostsOnOneConnectionEachGetTheirOwnRequest) {
  testing::Socks5TestServer socks;
  two_hosts_on_one_connection(socks.port());
  TempDir dir;
  Core core(dir);
  two_hosts_on_one_connection(core.port());
}

TEST(HttpProxyCurl, ThroughTheSocksFixture) {
  testing::Socks5TestServer socks;  // connects each request to 127.0.0.1 at its port
  fetch_both_ways(socks.port());
  // One SOCKS request per fetch, so neither fetch went around the converter.
  EXPECT_EQ(socks.requests().size(), 2u);
}

TEST(HttpProxyCurl, ThroughTheBuiltCore) {
  TempDir dir;
  Core core(dir);
  fetch_both_ways(core.port());
}

TEST(HttpProxyCurl, NoSocksServerGives502) {
  TempDir dir;
  console::CapturedLines lines;
  // Nothing listens on the port just found, so the converter's connection to it fails.
  Converter converter(testing::freePort());
  Subprocess::Options opts;
  opts.unsetEnv = kProxyEnv;
  Subprocess curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "-x",
                   fmt::format("http://127.0.0.1:{}", converter.port()), "http://example.com/"},
                  opts);
  curl.wait(30s);
  EXPECT_EQ(curl.out(), "502");
  ASSERT_EQ(lines.err().size(), 1u);
  EXPECT_TRUE(lines.err()[0].starts_with("SOCKS5连接失败 example.com:80 - ")) << lines.err()[0];
}

}  // namespace
}  // namespace tirnel::http_proxy
