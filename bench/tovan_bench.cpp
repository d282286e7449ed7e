// tovan-bench: the load side of the side-by-side table (bench/bench_table.py runs it).
//   tovan-bench serve                      a target on 127.0.0.1:0; prints its port, serves until killed
//   tovan-bench bulk  TARGET [--socks P] [--bytes N] [--streams K]
//   tovan-bench rr    TARGET [--socks P] [--count N] [--concurrency C] [--reply N]
//   tovan-bench hold  TARGET [--socks P] [--count N]   opens N idle connections, prints "ready",
//                                                      closes them when stdin ends
// TARGET and P are ports on 127.0.0.1. Without --socks the target is reached directly; --http P
// in place of --socks goes through an HTTP proxy's CONNECT, --http-get P through its plain
// requests: each command is then a GET for http://127.0.0.1:TARGET/<op><count>, answered with
// Content-Length on a connection kept open.
// Each result is one line of JSON on stdout.
//
// The target reads a 9-byte command, an op and a big-endian count: 'D' sends count bytes and
// ends the stream; 'R' answers with count bytes; 'H' holds the connection open until the
// client ends it. The client side is plain blocking sockets, one thread per stream, so that it
// costs as little as the kernel allows and is not what a figure measures.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/placement.hpp"
#include "base/worker_pool.hpp"

namespace {

using namespace tovan;
using tcp = net::ip::tcp;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kChunk = 1024 * 1024;

std::uint64_t beCount(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// ---- the target ----

// The lease counts the connection on its worker until it ends.
// The rest of a GET whose first bytes are `start`: its op and count from the path's last part.
net::awaitable<bool> readGet(tcp::socket& sock, std::string start, std::uint8_t& op, std::uint64_t& count) {
  auto [ec, n] = co_await net::async_read_until(sock, net::dynamic_buffer(start, 64 * 1024), "\r\n\r\n", noThrow);
  if (ec) co_return false;
  auto line = std::string_view(start).substr(0, start.find("\r\n"));
  auto end = line.rfind(" HTTP/");
  auto slash = line.rfind('/', end);
  if (end == std::string_view::npos || slash == std::string_view::npos || slash + 1 >= end) co_return false;
  op = static_cast<std::uint8_t>(line[slash + 1]);
  count = std::stoull(std::string(line.substr(slash + 2, end - slash - 2)));
  co_return true;
}

net::awaitable<void> serveOne(tcp::socket sock, ConnectionPlacer::Lease) {
  std::array<std::uint8_t, 9> cmd;
  auto [ec, n] = co_await net::async_read(sock, net::buffer(cmd), noThrow);
  if (ec) co_return;
  std::uint64_t count = beCount(cmd.data() + 1);
  boost::system::error_code ignored;
  bool get = cmd[0] == 'G';
  if (get) {
    if (!co_await readGet(sock, std::string(cmd.begin(), cmd.end()), cmd[0], count)) co_return;
    auto head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", count);
    auto [hec, hn] = co_await net::async_write(sock, net::buffer(head), noThrow);
    if (hec) co_return;
  }
  if (cmd[0] == 'D' || cmd[0] == 'R') {
    static const std::vector<char> block(kChunk, 'x');
    while (count > 0) {
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
      auto [wec, wn] = co_await net::async_write(sock, net::buffer(block.data(), len), noThrow);
      if (wec) co_return;
      count -= len;
    }
    if (!get) sock.shutdown(tcp::socket::shutdown_send, ignored);  // an answer with a length keeps the connection
  }
  // Wait for the client to end: for 'D' and 'R' the stream ends cleanly on both sides.
  char sink[256];
  for (;;) {
    auto [rec, rn] = co_await sock.async_read_some(net::buffer(sink), noThrow);
    if (rec) break;
  }
}

net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ConnectionPlacer& placer) {
  for (;;) {
    auto [ec, sock, lease] = co_await acceptPlaced(acceptor, placer, 0);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      co_await sleepFor(10ms);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    net::co_spawn(ex, serveOne(std::move(sock), std::move(lease)), logEscaped{"serve"});
  }
}

int serve() {
  WorkerPool pool(std::max(2u, WorkerPool::DefaultThreads() / 2));
  tcp::acceptor acceptor(pool.executor(0), {net::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(4096);
  fmt::print("{}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  ConnectionPlacer placer(pool.executors());
  net::co_spawn(pool.executor(0), acceptLoop(acceptor, placer), logEscaped{"accept"});
  // Serves until killed; stdin ending also stops it, so a dead parent leaves nothing behind.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  pool.stop();
  return 0;
}

// ---- the client ----

struct Options {
  std::uint16_t target = 0;
  std::uint16_t socks = 0;
  std::uint16_t http = 0;  // an HTTP proxy's port, reached with CONNECT
  std::uint16_t httpGet = 0;  // an HTTP proxy's port, given plain GETs
  std::uint64_t bytes = 1ull << 30;
  int streams = 1;
  int count = 1000;
  int concurrency = 1;
  std::uint64_t reply = 64;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno))); }

void sendAll(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) fail("send");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void recvAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    auto r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r == 0) errno = ECONNRESET;
      fail("recv");
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// A connection to the target, through the SOCKS5 server when one is given. The greeting's answer
// is awaited before the request goes: microsocks drops a request sent along with the greeting.
Socket open(const Options& o) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (s.fd() < 0) fail("socket");
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(o.socks ? o.socks : o.http ? o.http : o.httpGet ? o.httpGet : o.target);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  if (o.socks) {
    std::uint8_t greeting[] = {5, 1, 0};
    sendAll(s.fd(), greeting, sizeof greeting);
    std::uint8_t method[2];
    recvAll(s.fd(), method, sizeof method);
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("socks5 greeting refused");
    std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(o.target >> 8),
                          static_cast<std::uint8_t>(o.target)};
    sendAll(s.fd(), req, sizeof req);
    std::uint8_t reply[10];
    recvAll(s.fd(), reply, sizeof reply);
    if (reply[0] != 5 || reply[1] != 0 || reply[3] != 1) throw std::runtime_error("socks5 request refused");
  }
  if (o.http) {
    auto req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", o.target);
    sendAll(s.fd(), req.data(), req.size());
    // Byte by byte up to the blank line: the target sends nothing before its command.
    std::string head;
    while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
      char c;
      recvAll(s.fd(), &c, 1);
      head += c;
    }
    if (head.find(" 200") == std::string::npos) throw std::runtime_error("CONNECT refused: " + head.substr(0, 40));
  }
  return s;
}

void command(const Options& o, int fd, char op, std::uint64_t count) {
  if (o.httpGet) {
    auto req = fmt::format("GET http://127.0.0.1:{0}/{1}{2} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", o.target, op, count);
    sendAll(fd, req.data(), req.size());
    // The answer's head, taken off the socket exactly: a peek finds its end.
    char peek[4096];
    for (int tries = 0; tries < 100000; ++tries) {
      auto r = ::recv(fd, peek, sizeof peek, MSG_PEEK);
      if (r <= 0) fail("recv");
      std::string_view seen(peek, static_cast<std::size_t>(r));
      if (auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        if (seen.substr(0, 12) != "HTTP/1.1 200") throw std::runtime_error("GET refused: " + std::string(seen.substr(0, 40)));
        recvAll(fd, peek, end + 4);
        return;
      }
      if (r == sizeof peek) throw std::runtime_error("GET answer head too long");
    }
    throw std::runtime_error("GET answer head incomplete");
  }
  std::uint8_t cmd[9] = {static_cast<std::uint8_t>(op)};
  for (int i = 0; i < 8; ++i) cmd[1 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
  sendAll(fd, cmd, sizeof cmd);
}

// Reads until the target ends the stream or `expected` bytes have come; the byte count read. The
// count matters over kcp, which carries no end of stream.
std::uint64_t drain(int fd, std::vector<char>& buf, std::uint64_t expected) {
  std::uint64_t total = 0;
  while (total < expected) {
    auto r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0) fail("recv");
    if (r == 0) return total;
    total += static_cast<std::uint64_t>(r);
  }
  return total;
}

int bulk(const Options& o) {
  std::uint64_t per = o.bytes / static_cast<std::uint64_t>(o.streams);
  std::vector<Socket> socks;
  for (int i = 0; i < o.streams; ++i) socks.push_back(open(o));
  std::atomic<std::uint64_t> got = 0;
  std::atomic<bool> failed = false;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& s : socks) {
    threads.emplace_back([&, fd = s.fd()] {
      try {
        std::vector<char> buf(kChunk);
        command(o, fd, 'D', per);
        got += drain(fd, buf, per);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bulk: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = Seconds(Clock::now() - start).count();
  if (failed || got != per * static_cast<std::uint64_t>(o.streams)) {
    std::fprintf(stderr, "bulk: got %llu of %llu bytes\n", static_cast<unsigned long long>(got.load()),
                 static_cast<unsigned long long>(per * o.streams));
    return 1;
  }
  fmt::print("{{\"bytes\":{},\"seconds\":{:.6f},\"gbit\":{:.3f}}}\n", got.load(), secs, got * 8.0 / secs / 1e9);
  return 0;
}

// Connections each open, ask for a short reply, read it and close. Time to first
// byte runs from the start of the connect to the first reply byte.
int rr(const Options& o) {
  if (o.reply > 64 * 1024) throw std::runtime_error("--reply: at most 65536");
  std::vector<std::vector<double>> ttfb(static_cast<std::size_t>(o.concurrency));
  std::atomic<int> next = 0;
  std::atomic<bool> failed = false;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.concurrency; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> buf(64 * 1024);
      try {
        while (next++ < o.count) {
          auto begin = Clock::now();
          auto s = open(o);
          command(o, s.fd(), 'R', o.reply);
          auto r = ::recv(s.fd(), buf.data(), std::min<std::size_t>(buf.size(), o.reply), 0);
          if (r <= 0) fail("recv");
          ttfb[static_cast<std::size_t>(t)].push_back(Seconds(Clock::now() - begin).count() * 1e6);
          // The reply's length is known, so the client ends once it has it, as an HTTP client
          // would, rather than waiting for the far end (over ws the node holds its end a while).
          if (static_cast<std::uint64_t>(r) < o.reply) recvAll(s.fd(), buf.data(), o.reply - static_cast<std::size_t>(r));
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "rr: %s\n", e.what());
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = Seconds(Clock::now() - start).count();
  if (failed) return 1;
  std::vector<double> all;
  for (auto& v : ttfb) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  fmt::print("{{\"count\":{},\"seconds\":{:.6f},\"cps\":{:.1f},\"ttfb_p50_us\":{:.1f},\"ttfb_p99_us\":{:.1f}}}\n",
             all.size(), secs, all.size() / secs, pct(0.5), pct(0.99));
  return 0;
}

int hold(const Options& o) {
  std::vector<Socket> socks;
  for (int i = 0; i < o.count; ++i) {
    socks.push_back(open(o));
    command(o, socks.back().fd(), 'H', 0);
  }
  fmt::print("{{\"ready\":{}}}\n", socks.size());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: tovan-bench serve\n"
               "       tovan-bench bulk|rr|hold TARGET_PORT [--socks PORT | --http PORT | --http-get PORT] [--bytes N]\n"
               "                                [--streams K]\n"
               "                                [--count N] [--concurrency C] [--reply N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  raiseFileLimit();
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "serve") return serve();
  if (argc < 3) return usage();
  Options o;
  o.target = static_cast<std::uint16_t>(std::stoi(argv[2]));
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::uint64_t v = std::stoull(argv[i + 1]);
    if (flag == "--socks") o.socks = static_cast<std::uint16_t>(v);
    else if (flag == "--http") o.http = static_cast<std::uint16_t>(v);
    else if (flag == "--http-get") o.httpGet = static_cast<std::uint16_t>(v);
    else if (flag == "--bytes") o.bytes = v;
    else if (flag == "--streams") o.streams = static_cast<int>(std::max<std::uint64_t>(v, 1));
    else if (flag == "--count") o.count = static_cast<int>(v);
    else if (flag == "--concurrency") o.concurrency = static_cast<int>(std::max<std::uint64_t>(v, 1));
    else if (flag == "--reply") o.reply = std::max<std::uint64_t>(v, 1);
    else return usage();
  }
  try {
    if (mode == "bulk") return bulk(o);
    if (mode == "rr") return rr(o);
    if (mode == "hold") return hold(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return usage();
}
