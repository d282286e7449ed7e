#pragma once
// The built core, the test node and a local web server as child processes, for the end-to-end
// tests of every transport.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "socks5_client.hpp"
#include "subprocess.hpp"
#include "test_util.hpp"

namespace tirnel::testing {

// Variables that would override the core's configuration or send curl through a proxy.
inline const std::vector<std::string> kCoreEnv = {"LOG_LEVEL",  "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN",
                                                  "CLIENT_ENCRYPT", "http_proxy", "https_proxy", "HTTP_PROXY",
                                                  "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};

// python3's http.server over `root` on an ephemeral port.
class HttpServer {
 public:
  explicit HttpServer(const std::filesystem::path& root)
      : proc_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()}) {
    EXPECT_TRUE(proc_.waitForOutput(") ...")) << proc_.out() << proc_.err();
    port_ = static_cast<std::uint16_t>(std::stoi(proc_.out().substr(proc_.out().find(" port ") + 6)));
  }
  std::uint16_t port() const { return port_; }

 private:
  Subprocess proc_;
  std::uint16_t port_ = 0;
};

// A program that prints its bound port on its first line (the test node).
class PortPrintingProcess {
 public:
  explicit PortPrintingProcess(std::vector<std::string> argv) : proc_(std::move(argv)) {
    EXPECT_TRUE(proc_.waitForOutput("\n")) << proc_.out() << proc_.err();
    port_ = static_cast<std::uint16_t>(std::stoi(proc_.out()));
  }
  std::uint16_t port() const { return port_; }
  Subprocess& proc() { return proc_; }

 private:
  Subprocess proc_;
  std::uint16_t port_ = 0;
};

// The core on an ephemeral SOCKS5 port with `clientJson` as the rest of its "client" object;
// ended with SIGINT, which must exit 0.
class CoreProcess {
 public:
  CoreProcess(const std::string& binary, const TempDir& dir, const std::string& clientJson) : port_(freePort()) {
    auto file = dir.write("core.json", "{\"log_level\":\"debug\",\"client\":{\"socks5_port\":" + std::to_string(port_) +
                                           (clientJson.empty() ? "" : "," + clientJson) + "}}");
    Subprocess::Options opts;
    opts.unsetEnv = kCoreEnv;
    proc_ = std::make_unique<Subprocess>(std::vector<std::string>{binary, "-config", file.string()}, opts);
    EXPECT_TRUE(proc_->waitForOutput("按 Ctrl+C 停止...\n")) << proc_->out() << proc_->err();
  }
  ~CoreProcess() {
    proc_->signal(SIGINT);
    EXPECT_EQ(proc_->wait(std::chrono::seconds(10)), 0) << proc_->err();
  }
  std::uint16_t port() const { return port_; }
  // Output so far, once `waitFor` shows; with nothing to wait for, after a moment's pause.
  const std::string& output(const std::string& waitFor = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    proc_->waitForOutput(waitFor.empty() ? "\x01" : waitFor, waitFor.empty() ? std::chrono::milliseconds(200) : limit);
    return proc_->out();
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<Subprocess> proc_;
};

// Sends `up` through the proxy to a target that sends `down` back at the same time; both sides
// hash what arrives until the other's half-close.
inline void exchangeThroughProxy(std::uint16_t proxyPort, const std::string& up, const std::string& down) {
  namespace net = boost::asio;
  using net::ip::tcp;
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string targetGot;
  std::thread target([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    std::thread w([&] {
      net::write(s, net::buffer(down));
      s.shutdown(tcp::socket::shutdown_send);
    });
    targetGot = hashUntilEnd(s);
    w.join();
  });
  Socks5Client client(proxyPort);
  ASSERT_EQ(client.connect("127.0.0.1", acceptor.local_endpoint().port()), 0);
  std::thread w([&] {
    net::write(client.socket(), net::buffer(up));
    client.socket().shutdown(tcp::socket::shutdown_send);
  });
  std::string clientGot = hashUntilEnd(client.socket());
  w.join();
  target.join();
  EXPECT_EQ(targetGot, sha256(up));
  EXPECT_EQ(clientGot, sha256(down));
}

}  // namespace tirnel::testing
