#pragma once
// A blocking SOCKS5 client for black-box tests, with receive time limits so nothing hangs.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tirnel::testing {

class Socks5Client {
 public:
  explicit Socks5Client(std::uint16_t proxyPort, int timeoutSeconds = 20) {
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), proxyPort});
    timeval tv{timeoutSeconds, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Greeting and a CONNECT to a domain or IPv4 text; returns the reply code (0 is success), -1 on I/O failure.
  int connect(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    std::array<std::uint8_t, 3> hello{0x05, 0x01, 0x00};
    std::array<std::uint8_t, 2> answer{};
    boost::asio::write(sock_, boost::asio::buffer(hello), ec);
    if (!ec) boost::asio::read(sock_, boost::asio::buffer(answer), ec);
    if (ec || answer[0] != 0x05 || answer[1] != 0x00) return -1;
    std::vector<std::uint8_t> req{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
    req.insert(req.end(), host.begin(), host.end());
    req.push_back(static_cast<std::uint8_t>(port >> 8));
    req.push_back(static_cast<std::uint8_t>(port));
    std::array<std::uint8_t, 10> reply{};
    boost::asio::write(sock_, boost::asio::buffer(req), ec);
    if (!ec) boost::asio::read(sock_, boost::asio::buffer(reply), ec);
    if (ec) return -1;
    return reply[1];
  }

  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
};

}  // namespace tirnel::testing
