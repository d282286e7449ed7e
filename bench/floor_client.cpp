// tovan-bench-floor: the least a SOCKS5 front can do, as a yardstick for time to first byte.
//   tovan-bench-floor                          SOCKS5 on 127.0.0.1:0, each CONNECT straight to its target
//   tovan-bench-floor --node PORT --token T    each CONNECT through the tcp tunnel to a node on 127.0.0.1:PORT
// Prints its port, then serves until stdin ends.
//
// One thread, blocking sockets, one connection at a time: no event loop, no timers, no second
// thread to wake, so each step costs the system calls it needs and nothing more. Only IPv4
// CONNECT without authentication, and the tunnel without the cipher: what the bench sends.
// The frames and records are those the core writes, byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool readFull(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    auto r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    auto r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Fd dial(std::uint32_t ip, std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s) return s;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
  noDelay(s.get());
  return s;
}

// msgpack, as the core encodes the two records: fixmap, fixstr, 0xcd for the port, 0xcc for bytes.
void str(Bytes& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));  // every string here is under 32 bytes
  out.insert(out.end(), s.begin(), s.end());
}

Bytes framed(const Bytes& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

bool readFrame(int fd, Bytes& payload) {
  std::array<std::uint8_t, 4> h;
  if (!readFull(fd, h.data(), h.size())) return false;
  std::uint32_t n = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  if (n > 4096) return false;
  payload.resize(n);
  return readFull(fd, payload.data(), n);
}

// The handshake and the target record; the node connection ready for raw bytes, or none.
Fd tunnel(std::uint16_t nodePort, const std::string& token, std::uint32_t ip, std::uint16_t port) {
  Fd node = dial(INADDR_LOOPBACK, nodePort);
  if (!node) return node;
  Bytes hello = {0x81};
  str(hello, "token");
  str(hello, token);
  if (!sendAll(node.get(), framed(hello).data(), hello.size() + 4)) return Fd();
  Bytes reply;
  static constexpr std::string_view kAccepted = "\xa7success\xc3";
  if (!readFrame(node.get(), reply)) return Fd();
  if (std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()).find(kAccepted) ==
      std::string_view::npos)
    return Fd();

  char text[INET_ADDRSTRLEN];
  in_addr a{htonl(ip)};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  Bytes target = {0x84};
  str(target, "address");
  str(target, text);
  str(target, "port");
  target.insert(target.end(), {0xcd, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  str(target, "command");
  target.insert(target.end(), {0xcc, 1});
  str(target, "protocol_type");
  target.insert(target.end(), {0xcc, 0});
  if (!sendAll(node.get(), framed(target).data(), target.size() + 4)) return Fd();
  return node;
}

// Both directions until each has ended; an end is passed on as a half-close.
void relay(int a, int b) {
  static std::array<char, 64 * 1024> buf;
  std::array<pollfd, 2> p = {pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(p.data(), p.size(), -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      int to = i == 0 ? b : a;
      auto n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n < 0) return;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        p[i].fd = -1;
        --open;
        continue;
      }
      if (!sendAll(to, buf.data(), static_cast<std::size_t>(n))) return;
    }
  }
}

void serveOne(Fd client, std::uint16_t nodePort, const std::string& token) {
  noDelay(client.get());
  std::array<std::uint8_t, 260> b;
  if (!readFull(client.get(), b.data(), 2) || b[0] != 5 || !readFull(client.get(), b.data(), b[1])) return;
  if (!sendAll(client.get(), "\x05\x00", 2)) return;
  // VER CMD RSV ATYP, then an IPv4 address and a port
  if (!readFull(client.get(), b.data(), 4) || b[1] != 1 || b[3] != 1 || !readFull(client.get(), b.data() + 4, 6))
    return;
  std::uint32_t ip = std::uint32_t{b[4]} << 24 | std::uint32_t{b[5]} << 16 | std::uint32_t{b[6]} << 8 | b[7];
  auto port = static_cast<std::uint16_t>(b[8] << 8 | b[9]);
  Fd upstream = nodePort ? tunnel(nodePort, token, ip, port) : dial(ip, port);
  if (!upstream) {
    sendAll(client.get(), "\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    return;
  }
  if (!sendAll(client.get(), "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)) return;
  relay(client.get(), upstream.get());
}

int usage() {
  std::fprintf(stderr, "usage: tovan-bench-floor [--node PORT --token TOKEN]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t nodePort = 0;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string_view value = argv[i + 1];
    if (flag == "--node") {
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), nodePort);
      if (err != std::errc() || end != value.data() + value.size() || nodePort == 0) return usage();
    } else if (flag == "--token") {
      token = value;
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || (nodePort != 0) != !token.empty()) return usage();

  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener.get(), 128) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", ntohs(sa.sin_port));
  std::fflush(stdout);

  // stdin ending stops it, so a dead parent leaves nothing behind.
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    Fd client(::accept(listener.get(), nullptr, nullptr));
    if (client) serveOne(std::move(client), nodePort, token);
  }
}
