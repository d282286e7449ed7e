// tovan-client-windows: the tunnel core's entry.
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "base/worker_pool.hpp"
#include "client/client.hpp"
#include "config/config.hpp"

// GnuTLS sets itself up when the program loads unless the program says otherwise; only QUIC
// needs it, and the QUIC transport sets it up at its first dial (certs::InitGnuTLS in certs/tls_library).
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace {

void printUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -config string\n    \t配置文件路径\n", program);
}

struct Flags {
  std::string config;
  int exitCode = -1;  // set when the program must end right away
};

// Single-dash flags in the usual form: -config PATH, -config=PATH, --config PATH; parsing stops
// at the first non-flag argument or "--".
Flags parseFlags(int argc, char** argv) {
  Flags flags;
  auto bad = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    printUsage(argv[0]);
    flags.exitCode = 2;
    return flags;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(argv[0]);
      flags.exitCode = 0;
      return flags;
    }
    if (name != "config") return bad(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= argc) return bad("flag needs an argument: -config");
      value = argv[++i];
    }
    flags.config = std::string(*value);
  }
  return flags;
}

}  // namespace

int main(int argc, char** argv) {
  // The desktop client and the tests read our output live; a vanished peer must not kill us.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);

  Flags flags = parseFlags(argc, argv);
  if (flags.exitCode >= 0) return flags.exitCode;

  auto cfg = tovan::config::LoadConfig(flags.config);
  if (!cfg) {
    std::fprintf(stderr, "加载配置失败: %s\n", cfg.error().text().c_str());
    return 1;
  }

  // The workers outlive the client: objects the client owns hold timers and sockets of them.
  tovan::WorkerPool workers(tovan::WorkerPool::DefaultThreads());
  tovan::client::Client client(std::move(*cfg));
  auto shutdown = [&] { workers.stop(); };

  if (auto started = client.Start(workers.executors()); !started) {
    std::fprintf(stderr, "启动客户端失败: %s\n", started.error().text().c_str());
    shutdown();
    return 1;
  }

  boost::asio::signal_set signals(workers.executor(0), SIGINT, SIGTERM);
  std::promise<void> signalled;
  signals.async_wait([&](const boost::system::error_code&, int) { signalled.set_value(); });

  std::printf("Tovan 客户端正在运行，按 Ctrl+C 停止...\n");
  signalled.get_future().wait();
  std::printf("\n正在停止客户端...\n");

  if (auto stopped = client.Stop(); !stopped) {
    std::fprintf(stderr, "停止客户端失败: %s\n", stopped.error().text().c_str());
    shutdown();
    return 1;
  }
  std::printf("客户端已停止\n");
  // Connections still being relayed end with the process.
  shutdown();
  return 0;
}
