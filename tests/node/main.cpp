// tovan-test-node: the test node as a program, for tests that run the built core.
//   tovan-test-node --listen 127.0.0.1:0 --protocol tcp|ws|h2c|kcp|quic --token T [--path P] [--strict]
//                   [--cert PEM --key PEM]  (quic)
// Prints its bound port on one line of stdout, then serves until SIGINT or SIGTERM.
// --strict: ends with exit code 3 at the first protocol violation.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/worker_pool.hpp"
#include "node/test_node.hpp"

using namespace tovan;

namespace {

int usage(const char* why) {
  fmt::print(stderr,
             "{}\nusage: tovan-test-node [--listen 127.0.0.1:0] [--protocol tcp|ws|h2c|kcp|quic] [--token T] [--path P]\n"
             "                       [--ws-path P] [--h2c-early-reply] [--h2c-status N] [--threads N] [--strict]\n"
             "                       [--cert PEM --key PEM]\n",
             why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  testnode::NodeOptions options;
  bool strict = false;
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--strict") {
      strict = true;
    } else if (a == "--h2c-early-reply") {
      options.h2cEarlyReply = true;
    } else if (a == "--listen" || a == "--protocol" || a == "--token" || a == "--path" || a == "--ws-path" ||
               a == "--h2c-status" || a == "--threads" || a == "--cert" || a == "--key") {
      if (!(v = value())) return usage(fmt::format("{} needs a value", a).c_str());
      if (a == "--listen") listen = v;
      if (a == "--protocol") options.protocol = v;
      if (a == "--token") options.token = v;
      if (a == "--path" || a == "--ws-path") options.path = v;
      if (a == "--h2c-status") options.h2cStatus = std::atoi(v);
      if (a == "--threads") threads = std::max(1, std::atoi(v));
      if (a == "--cert") options.certFile = v;
      if (a == "--key") options.keyFile = v;
    } else {
      return usage(fmt::format("unknown argument {}", a).c_str());
    }
  }

  // One io_context per thread, as in the core: a connection and its destination stay on one
  // thread, so a single stream never waits on a hand-off between threads.
  WorkerPool pool(static_cast<unsigned>(threads));
  options.connectionExecutors = pool.executors();
  std::atomic<bool> violated = false, ending = false;
  auto end = [&] {
    ending = true;
    ending.notify_all();
  };
  if (strict) {
    options.onViolation = [&](const std::string&) {
      violated = true;
      end();
    };
  }
  testnode::TestNode node(pool.executor(0), options);
  auto port = node.start(listen);
  if (!port) {
    fmt::print(stderr, "tovan-test-node: {}\n", port.error());
    return 1;
  }
  fmt::print("{}\n", *port);
  std::fflush(stdout);

  net::signal_set signals(pool.executor(0), SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { end(); });
  ending.wait(false);
  node.stop();
  pool.stop();
  return violated ? 3 : 0;
}
