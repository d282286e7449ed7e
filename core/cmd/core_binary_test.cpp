// The built core as a child process: flags, exit codes, start and stop lines, log format.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "subprocess.hpp"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using net::ip::tcp;
using tirnel::testing::Subprocess;
using tirnel::testing::TempDir;
using tirnel::testing::freePort;
using namespace std::chrono_literals;

// Environment overrides that could leak in from the machine running the tests.
const std::vector<std::string> kCoreEnv = {"LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT"};

// Starts the core with the given arguments. Override variables the test did not set itself are
// listed for removal, so a LOG_LEVEL in the developer's shell cannot change a result; those in
// opts.env are kept.
Subprocess runCore(std::vector<std::string> args, Subprocess::Options opts = {}) {
  args.insert(args.begin(), CORE_BINARY);
  for (auto& v : kCoreEnv)
    if (!opts.env.count(v)) opts.unsetEnv.push_back(v);
  return Subprocess(std::move(args), std::move(opts));
}

// `extra` is pasted inside the client object right after the protocol, so it must begin with a
// comma.
std::string configWithPort(std::uint16_t port, const std::string& extra = "") {
  return "{\"log_level\":\"debug\",\"client\":{\"socks5_port\":" + std::to_string(port) +
         ",\"server_addr\":\"127.0.0.1:9\",\"protocol\":\"tcp\"" + extra + "}}";
}

// A core started on a free port with a file of its own, waited for until it runs.
struct RunningCore {
  // The order of these members matters: the initializer of proc uses dir and port, so both must be
  // declared before it.
  TempDir dir;
  std::uint16_t port = freePort();
  Subprocess proc;

  explicit RunningCore(Subprocess::Options opts = {})
      : proc(runCore({"-config", dir.write("core.json", configWithPort(port)).string()}, std::move(opts))) {
    // EXPECT, because the ASSERT macros return from the function in a way a constructor does not
    // allow. A test therefore carries on even when the core did not come up.
    EXPECT_TRUE(proc.waitForOutput("按 Ctrl+C 停止...\n")) << proc.out() << proc.err();
  }
};

// Connects and sends `bytes`; returns what comes back until the core closes or 10 s pass.
std::vector<std::uint8_t> exchange(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::size_t atMost) {
  net::io_context io;
  tcp::socket client(io);
  client.connect({net::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  net::write(client, net::buffer(bytes));
  std::vector<std::uint8_t> got(atMost);
  boost::system::error_code ec;
  // The error is ignored on purpose, since a close by the core is a normal end. The buffer is cut
  // to what arrived: with atMost 16 and two bytes before the close, the result has two elements.
  // Once atMost bytes are in, the call returns without waiting for the close.
  got.resize(net::read(client, net::buffer(got), ec));
  return got;
}

// Pins three exit codes: 0 for help, 2 for misuse of flags and 1 for a configuration that cannot
// be loaded. The usage text is expected on stderr even when help was asked for.
TEST(CoreBinary, CommandLine) {
  struct Case { std::vector<std::string> args; int code; std::vector<std::string> stderrHas; } cases[] = {
      {{"-h"}, 0, {"Usage of ", "-config string", "配置文件路径"}},
      {{"-help"}, 0, {"-config string"}},
      {{"-x"}, 2, {"flag provided but not defined: -x", "Usage of "}},
      {{"-config"}, 2, {"flag needs an argument: -config", "-config string"}},
      {{"-config", "/nonexistent/dir/core.json"},
       1,
       {"加载配置失败: 加载配置文件失败: 读取配置文件 /nonexistent/dir/core.json 失败: "}},
      {{"-config=/nonexistent/dir/core.json"}, 1, {"加载配置失败: 加载配置文件失败: 读取配置文件 "}},
  };
  for (auto& c : cases) {
    auto p = runCore(c.args);
    auto code = p.wait();
    // An empty result means there is no exit code, and the next line dereferences it.
    ASSERT_TRUE(code) << c.args[0];
    EXPECT_EQ(*code, c.code) << c.args[0] << "\n" << p.err();
    for (auto& s : c.stderrHas) EXPECT_NE(p.err().find(s), std::string::npos) << c.args[0] << ": " << p.err();
  }
}

TEST(CoreBinary, ListenFailuresExitOne) {
  TempDir dir;
  net::io_context io;
  // Port 0 lets the system choose. The acceptor lives until the end of the test, so the port stays
  // taken while the core tries to bind it.
  tcp::acceptor busy(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::uint16_t busyPort = busy.local_endpoint().port();
  // configWithPort takes a 16-bit port, so 65536 and -1 are put in as text: ":0," first occurs at
  // socks5_port and its three characters are replaced. Both values must get through loading and
  // fail when the listener starts.
  struct Case { std::string config; std::string stderrHas; } cases[] = {
      {configWithPort(busyPort), "启动客户端失败: 启动 SOCKS5 服务器失败: listen tcp 127.0.0.1:" +
                                     std::to_string(busyPort) + ": bind: "},
      {configWithPort(0).replace(configWithPort(0).find(":0,"), 3, ":65536,"),
       "启动客户端失败: 启动 SOCKS5 服务器失败: listen tcp 127.0.0.1:65536: "},
      {configWithPort(0).replace(configWithPort(0).find(":0,"), 3, ":-1,"), "启动 SOCKS5 服务器失败"},
  };
  for (auto& c : cases) {
    auto file = dir.write("core.json", c.config);
    auto p = runCore({"-config", file.string()});
    auto code = p.wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1) << c.config << "\n" << p.err();
    EXPECT_NE(p.err().find(c.stderrHas), std::string::npos) << p.err();
  }
}

// Every line on stdout is either one of the entry's own lines or a log line in the logger's format.
void expectWellFormedOutput(const std::string& out) {
  // The back references make the bracketed stamp repeat the date and time at the start of the
  // line, with dashes in place of slashes.
  std::regex logLine(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}:\d{2}:\d{2}) \[\1-\2-\3 \4\] \[(DEBUG|INFO|WARN|ERROR)\] .*)");
  std::istringstream in(out);
  int logLines = 0;
  // Going line by line also catches a log message that contains a line break, because its second
  // half has no stamp.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "Tovan 客户端正在运行，按 Ctrl+C 停止..." || line == "正在停止客户端..." ||
        line == "客户端已停止")
      continue;
    EXPECT_TRUE(std::regex_match(line, logLine)) << "not a log line: " << line;
    ++logLines;
  }
  // Without a minimum, output with no log lines at all would pass.
  EXPECT_GT(logLines, 3);
}

TEST(CoreBinary, StopsOnSignalWithOpenConnection) {
  // The signal ends the process, so each one needs a core of its own.
  for (int sig : {SIGINT, SIGTERM}) {
    RunningCore core;
    auto& p = core.proc;
    std::uint16_t port = core.port;
    net::io_context io;  // this client stays open through the stop
    tcp::socket client(io);
    client.connect({net::ip::make_address("127.0.0.1"), port});
    std::array<std::uint8_t, 3> hello{0x05, 0x01, 0x00};
    net::write(client, net::buffer(hello));
    std::array<std::uint8_t, 2> answer{};
    // Waiting for the greeting's answer proves that the core has accepted this client and is
    // serving it. After connect alone it might still sit in the listen queue when the signal
    // comes.
    net::read(client, net::buffer(answer));
    EXPECT_EQ(answer, (std::array<std::uint8_t, 2>{0x05, 0x00}));

    p.signal(sig);
    // The client is still open here, so a stop that waited for it to leave would run into the
    // limit and yield no exit code.
    auto code = p.wait(5s);
    ASSERT_TRUE(code) << "still running after the signal";
    EXPECT_EQ(*code, 0) << p.err();
    const std::string& out = p.out();
    auto running = out.find("Tovan 客户端正在运行，按 Ctrl+C 停止...\n");
    // Each search starts where the one before matched, which checks the order as well as the
    // presence. If one line is missing, the later searches start at npos and find nothing either.
    auto stopping = out.find("\n正在停止客户端...\n", running);
    auto stopped = out.find("客户端已停止\n", stopping);
    EXPECT_NE(running, std::string::npos);
    EXPECT_NE(stopping, std::string::npos);
    EXPECT_NE(stopped, std::string::npos);
    // The configuration names neither encryption nor routing rules, so these lines also pin the
    // defaults for both.
    for (const char* line : {"[INFO] 启动 Tovan 客户端...", "[INFO] 停止 Tovan 客户端...", "[INFO] SOCKS5 服务器已停止",
                             "[INFO] 未配置路由规则，将使用默认代理模式", "[INFO] 客户端配置 - 协议: tcp, 服务器地址: 127.0.0.1:9, 加密: false"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("[INFO] SOCKS5 服务器启动在端口 " + std::to_string(port) + "\n"), std::string::npos) << out;
    expectWellFormedOutput(out);
  }
}

TEST(CoreBinary, MalformedRequestLogsOneErrorLine) {
  RunningCore core;
  auto& p = core.proc;
  std::vector<std::uint8_t> bind{0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80};
  // The limit of 16 is well above the two bytes expected, so a reply to the request would show up
  // in the result.
  EXPECT_EQ(exchange(core.port, bind, 16), (std::vector<std::uint8_t>{0x05, 0x00}))
      << "only the greeting's answer, no reply to the request";
  EXPECT_TRUE(p.waitForOutput("处理连接失败")) << p.out();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(5s), 0);
  const std::string& out = p.out();
  std::string line = "[ERROR] 处理连接失败: 请求处理失败: 不支持的命令: 2\n";
  auto first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  // Searching on from the end of the expected line shows that the failure is not reported twice.
  EXPECT_EQ(out.find("[ERROR]", first + line.size()), std::string::npos) << out;
}

// A node's reply of 200,000 nested one-element arrays: the handshake fails with the decoder's
// error and the core goes on serving, instead of overflowing its stack.
TEST(CoreBinary, DeeplyNestedHandshakeReplyFailsOnlyThatSession) {
  net::io_context io;
  tcp::acceptor node(io, {net::ip::make_address("127.0.0.1"), 0});
  constexpr int kSessions = 2;
  // Plays the node with blocking calls on its own thread while the test drives the client side. It
  // serves exactly kSessions connections, so the loop below must cause that many or the join would
  // not return. Socket errors go into ec, because an exception leaving the thread would end the
  // whole test program.
  std::thread nodeThread([&] {
    for (int i = 0; i < kSessions; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      node.accept(s, ec);
      if (ec) return;
      std::array<std::uint8_t, 4> head;
      net::read(s, net::buffer(head), ec);
      // The head is a big-endian length: 00 00 00 20 gives a 32-byte request. It is read in full
      // before the reply is sent.
      std::vector<std::uint8_t> request(head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3]);
      net::read(s, net::buffer(request), ec);
      std::vector<std::uint8_t> reply{0x00, 0x03, 0x0d, 0x40};  // 200,000
      // Keeps the four length bytes and fills the remaining 200,000 with 0x91, each opening an
      // array of one element.
      reply.resize(4 + 200000, 0x91);
      net::write(s, net::buffer(reply), ec);
      // Reading on keeps the connection open until the core closes it, so the session ends because
      // of the reply and not because the node left.
      std::array<char, 64> rest;
      while (!ec) s.read_some(net::buffer(rest), ec);  // until the core hangs up
    }
  });

  TempDir dir;
  std::uint16_t port = freePort();
  // Spelled out here because the server address must carry the port of the fake node, which
  // configWithPort does not take.
  std::string cfg = "{\"log_level\":\"debug\",\"client\":{\"socks5_port\":" + std::to_string(port) +
                    ",\"server_addr\":\"127.0.0.1:" + std::to_string(node.local_endpoint().port()) +
                    "\",\"protocol\":\"tcp\",\"encrypt\":false}}";
  auto p = runCore({"-config", dir.write("core.json", cfg).string()});
  ASSERT_TRUE(p.waitForOutput("按 Ctrl+C 停止...\n")) << p.out() << p.err();
  const std::vector<std::uint8_t> connect{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 80};
  // The second round shows that the core survived the first.
  for (int i = 0; i < kSessions; ++i) {
    // Twelve bytes are the 2-byte greeting answer and a 10-byte reply. So got[1] is the chosen
    // method and got[3], the second byte of the reply, is its status.
    auto got = exchange(port, connect, 12);
    ASSERT_EQ(got.size(), 12u) << p.out() << p.err();
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[3], 0x01) << "general failure";
  }
  nodeThread.join();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(5s), 0) << p.err();
  // Matches the whole chain of prefixes down to the depth check of the reply reader, but leaves
  // out the number so the limit can change.
  EXPECT_NE(p.out().find("[ERROR] 处理连接失败: 连接目标失败: 握手认证失败: msgpack: reply nested deeper than"),
            std::string::npos)
      << p.out();
  // Crash messages would usually land on stderr, so it has to stay empty too.
  EXPECT_EQ(p.err(), "");
}

// A client that resets after reading its whole answer ended a good exchange: no ERROR line.
// (Both directions failing on their own is shown by the relay's own tests, where the timing of
// the two resets is under control.)
TEST(CoreBinary, ClientResetAfterACompleteExchangeIsNoError) {
  TempDir dir;
  std::uint16_t port = freePort();
  std::string cfg = "{\"log_level\":\"debug\",\"client\":{\"socks5_port\":" + std::to_string(port) +
                    ",\"server_addr\":\"127.0.0.1:9\",\"protocol\":\"tcp\",\"routing\":{\"rules\":"
                    "[{\"type\":\"ip\",\"match\":\"127.0.0.0/8\",\"action\":\"direct\"}]}}}";
  auto p = runCore({"-config", dir.write("core.json", cfg).string()});
  ASSERT_TRUE(p.waitForOutput("按 Ctrl+C 停止...\n")) << p.out() << p.err();

  net::io_context io;
  tcp::acceptor target(io, {net::ip::make_address("127.0.0.1"), 0});
  // Lingering for zero seconds makes close() send a reset in place of the normal end of stream.
  auto reset = [](tcp::socket& s) {
    s.set_option(net::socket_base::linger(true, 0));
    s.close();
  };
  // Connects `client` through the core to the target acceptor and leaves the far end in `server`.
  // The target's port goes into the request high byte first.
  auto open = [&](tcp::socket& client, tcp::socket& server) {
    client.connect({net::ip::make_address("127.0.0.1"), port});
    auto tp = target.local_endpoint().port();
    std::vector<std::uint8_t> req{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1,
                                  std::uint8_t(tp >> 8), std::uint8_t(tp)};
    net::write(client, net::buffer(req));
    std::array<std::uint8_t, 12> reply{};
    // The reply can arrive before accept() is called below, because the system completes the
    // core's connection in the acceptor's listen queue.
    net::read(client, net::buffer(reply));
    EXPECT_EQ(reply[3], 0x00);
    target.accept(server);
  };
  {  // a complete exchange, then the client resets
    tcp::socket client(io), server(io);
    open(client, server);
    std::array<char, 4> buf;
    net::write(client, net::buffer("ping", 4));
    net::read(server, net::buffer(buf));
    net::write(server, net::buffer("pong", 4));
    // The client takes the whole answer before it resets; otherwise the exchange would not be
    // complete and an error could be justified.
    net::read(client, net::buffer(buf));
    reset(client);
    // Reading until an error waits for the core to drop the target side, so the end of this
    // session has reached the relay before the test goes on.
    boost::system::error_code ec;
    while (!ec) server.read_some(net::buffer(buf), ec);  // the core closes its side to the target
  }
  // A malformed request afterwards: its ERROR line marks that the core is done with the first.
  std::vector<std::uint8_t> bind{0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1, 0, 80};
  // The result is not needed; the log line awaited next is what counts.
  exchange(port, bind, 2);
  EXPECT_TRUE(p.waitForOutput("处理连接失败")) << p.out();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(5s), 0) << p.err();
  const std::string& out = p.out();
  auto first = out.find("[ERROR]");
  ASSERT_NE(first, std::string::npos) << out;
  // Had the reset been logged as an error, that line would come first and differ from this one.
  // The next check rules out an error logged later.
  EXPECT_EQ(out.substr(first, out.find('\n', first) - first), "[ERROR] 处理连接失败: 请求处理失败: 不支持的命令: 2") << out;
  EXPECT_EQ(out.find("[ERROR]", first + 1), std::string::npos) << out;
}

TEST(CoreBinary, AcceptLoopOutlivesRunningOutOfDescriptors) {
  RunningCore core({.maxOpenFiles = 40});
  auto& p = core.proc;
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  // These connects can succeed even when the core cannot accept, because the system completes them
  // in the listen queue. Holding the sockets in `idle` keeps the core's descriptors in use.
  for (int i = 0; i < 60; ++i) {  // more than the core has descriptors for
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({net::ip::make_address("127.0.0.1"), core.port});
    idle.push_back(std::move(s));
  }
  // The message is logged at DEBUG, which the configuration from configWithPort turns on.
  EXPECT_TRUE(p.waitForOutput("[DEBUG] 接受连接失败: ")) << p.out();
  idle.clear();  // the core's handlers see the ends and free their descriptors

  // A fresh greeting has to be answered, which takes an accept after the failed ones.
  EXPECT_EQ(exchange(core.port, {0x05, 0x01, 0x00}, 2), (std::vector<std::uint8_t>{0x05, 0x00}))
      << "the listener must still be served";
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(5s), 0) << p.err();
}

TEST(CoreBinary, DefaultsAndEnvironmentWithoutConfigFile) {
  TempDir dir;  // no config.json here
  std::uint16_t port = freePort();
  // The leading "+" checks that a signed number is accepted as a port. Both variables are in
  // opts.env, so runCore does not strip them.
  auto p = runCore({}, {.env = {{"SOCKS5_PORT", "+" + std::to_string(port)}, {"LOG_LEVEL", "warn"}}, .cwd = dir.path()});
  // At WARN nothing is logged while starting; the port answering shows the environment was applied.
  ASSERT_TRUE(p.waitForOutput("按 Ctrl+C 停止...\n")) << p.out() << p.err();
  net::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
  p.signal(SIGINT);
  ASSERT_EQ(p.wait(5s), 0);
  EXPECT_EQ(p.out().find("[INFO]"), std::string::npos) << p.out();
}

TEST(CoreBinary, ConfigJsonInWorkingDirectoryMayBeBroken) {
  TempDir dir;
  std::uint16_t port = freePort();
  // Both files have the same broken content, so the name alone decides between falling back and
  // failing.
  dir.write("config.json", "{ this is not json");
  dir.write("other.json", "{ this is not json");
  {  // the default name, explicitly or not, falls back to the defaults
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"-config", "config.json"}}) {
      auto p = runCore(args, {.env = {{"SOCKS5_PORT", std::to_string(port)}}, .cwd = dir.path()});
      ASSERT_TRUE(p.waitForOutput("按 Ctrl+C 停止...\n")) << p.out() << p.err();
      EXPECT_NE(p.out().find("SOCKS5 服务器启动在端口 " + std::to_string(port)), std::string::npos);
      p.signal(SIGINT);
      // The next round uses the same port, so this core must be gone before another one starts.
      EXPECT_EQ(p.wait(5s), 0);
    }
  }
  {  // any other name fails
    auto p = runCore({"-config", "other.json"}, {.cwd = dir.path()});
    // Compared as an optional, so a core that kept running on the defaults would fail the check as
    // well.
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("加载配置失败: 加载配置文件失败: 解析配置文件 other.json 失败: "), std::string::npos) << p.err();
  }
}

}  // namespace
