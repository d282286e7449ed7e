// tovan-bench-http-proxy SOCKS5_PORT: the desktop client's HTTP converter as a program, on
// 127.0.0.1:0 in front of the SOCKS5 port, for the side-by-side table. Prints its port, serves
// until stdin ends.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "http_proxy/http_proxy.hpp"

namespace net = boost::asio;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovan-bench-http-proxy SOCKS5_PORT\n");
    return 2;
  }
  net::io_context io;
  auto settings = std::make_shared<const tirnel::http_proxy::HttpProxy>(
      tirnel::http_proxy::HttpProxy{fmt::format("127.0.0.1:{}", argv[1]), 0});
  auto acceptor = tirnel::http_proxy::bind_http_proxy(io.get_executor(), *settings);
  if (!acceptor) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  fmt::print("{}\n", acceptor->local_endpoint().port());
  std::fflush(stdout);
  net::co_spawn(io, tirnel::http_proxy::serve_http_proxy(std::move(*acceptor), settings), net::detached);
  auto work = net::make_work_guard(io);
  // As many threads as the desktop client's runtime gives it.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
