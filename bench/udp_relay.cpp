// tovan-bench-udp-relay TARGET_PORT [--loss F] [--reorder F] [--seed N]: the tests' lossy UDP relay
// as a program, for the side-by-side table's kcp and quic rows. Listens on 127.0.0.1:0 and forwards
// to 127.0.0.1:TARGET_PORT, dropping the share F of the datagrams in each direction. Prints its port,
// serves until stdin ends or SIGTERM, then prints what it forwarded and dropped on stderr.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "lossy_udp_relay.hpp"

namespace net = boost::asio;
using tovan::testsupport::LossyUdpRelay;

namespace {

int usage(const std::string& why) {
  fmt::print(stderr, "{}\nusage: tovan-bench-udp-relay TARGET_PORT [--loss F] [--reorder F] [--seed N]\n", why);
  return 2;
}

// A share between 0 and 1, or nothing.
std::optional<double> share(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a target port is needed");
  char* end = nullptr;
  long target = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || target < 1 || target > 65535) return usage(fmt::format("bad target port {}", argv[1]));
  LossyUdpRelay::Options options;
  for (int i = 2; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return usage(flag + " needs a value");
    const char* v = argv[i + 1];
    if (flag == "--loss" || flag == "--reorder") {
      auto s = share(v);
      if (!s) return usage(fmt::format("{}: {} is not a share between 0 and 1", flag, v));
      (flag == "--loss" ? options.loss : options.reorder) = *s;
    } else if (flag == "--seed") {
      options.seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    } else {
      return usage("unknown argument " + flag);
    }
  }

  net::io_context io(1);
  auto relay = std::make_shared<LossyUdpRelay>(
      io.get_executor(), net::ip::udp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target)),
      options);
  relay->start();
  fmt::print("{}\n", relay->endpoint().port());
  std::fflush(stdout);

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    relay->stop();
    io.stop();
  });
  // stdin ending stops it too, so a dead parent leaves nothing behind.
  std::thread watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    net::post(io, [&] {
      relay->stop();
      io.stop();
    });
  });
  watch.detach();
  io.run();
  fmt::print(stderr, "forwarded {} dropped {} reordered {} clients {}\n", relay->forwarded(), relay->dropped(),
             relay->reordered(), relay->clients());
  std::fflush(stderr);
  ::_exit(0);  // the stdin watcher may still be blocked in read: end without tearing down under it
}
