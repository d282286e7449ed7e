#pragma once
// A blocking SOCKS5 UDP ASSOCIATE client for black-box tests: the control connection, the relay's
// address from the reply, datagrams with the SOCKS5 UDP header, receive time limits throughout.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tirnel::testing {

class Socks5UdpClient {
 public:
  struct Datagram {
    std::uint8_t fragment = 0;
    std::uint8_t atyp = 0;
    std::string address;  // dotted IPv4, IPv6 text or the name
    std::uint16_t port = 0;
    std::string payload;
  };

  explicit Socks5UdpClient(std::uint16_t proxyPort, int timeoutMs = 5000) : timeoutMs_(timeoutMs) {
    boost::system::error_code ec;
    control_.connect({boost::asio::ip::make_address("127.0.0.1"), proxyPort}, ec);
    setTimeout(control_.native_handle(), timeoutMs);
    udp_.open(boost::asio::ip::udp::v4());
    udp_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    if (ec) return;

    std::array<std::uint8_t, 3> hello{0x05, 0x01, 0x00};
    std::array<std::uint8_t, 2> answer{};
    boost::asio::write(control_, boost::asio::buffer(hello), ec);
    if (!ec) boost::asio::read(control_, boost::asio::buffer(answer), ec);
    if (ec || answer[1] != 0x00) return;
    // The client's own address is not known up front: 0.0.0.0:0, as most clients send.
    std::array<std::uint8_t, 10> req{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    std::array<std::uint8_t, 10> reply{};
    boost::asio::write(control_, boost::asio::buffer(req), ec);
    if (!ec) boost::asio::read(control_, boost::asio::buffer(reply), ec);
    if (ec) return;
    reply_ = reply[1];
    relay_ = {boost::asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]}),
              static_cast<std::uint16_t>(reply[8] << 8 | reply[9])};
  }

  int reply() const { return reply_; }  // -1 when no reply came
  const boost::asio::ip::udp::endpoint& relay() const { return relay_; }

  // To an IPv4 address text or a name.
  void sendTo(const std::string& host, std::uint16_t port, const std::string& payload) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address_v4(host, ec);
    std::vector<std::uint8_t> d{0, 0, 0};
    if (!ec) {
      d.push_back(1);
      auto b = ip.to_bytes();
      d.insert(d.end(), b.begin(), b.end());
    } else {
      d.push_back(3);
      d.push_back(static_cast<std::uint8_t>(host.size()));
      d.insert(d.end(), host.begin(), host.end());
    }
    d.push_back(static_cast<std::uint8_t>(port >> 8));
    d.push_back(static_cast<std::uint8_t>(port));
    d.insert(d.end(), payload.begin(), payload.end());
    udp_.send_to(boost::asio::buffer(d), relay_, 0, ec);
  }

  // The next datagram from the relay, or none within the time limit.
  std::optional<Datagram> receive() {
    std::vector<std::uint8_t> buf(70000);
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    if (!readable(udp_.native_handle(), timeoutMs_)) return std::nullopt;
    std::size_t n = udp_.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec || n < 4) return std::nullopt;
    Datagram d;
    d.fragment = buf[2];
    d.atyp = buf[3];
    std::size_t at = 4;
    if (d.atyp == 1 && n >= 10) {
      d.address = boost::asio::ip::address_v4({buf[4], buf[5], buf[6], buf[7]}).to_string();
      at = 8;
    } else if (d.atyp == 3 && n >= 5u + buf[4] + 2) {
      d.address.assign(reinterpret_cast<const char*>(&buf[5]), buf[4]);
      at = 5 + buf[4];
    } else if (d.atyp == 4 && n >= 22) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(buf.begin() + 4, 16, b.begin());
      d.address = boost::asio::ip::address_v6(b).to_string();
      at = 20;
    } else {
      return std::nullopt;
    }
    d.port = static_cast<std::uint16_t>(buf[at] << 8 | buf[at + 1]);
    d.payload.assign(reinterpret_cast<const char*>(&buf[at + 2]), n - at - 2);
    return d;
  }

  // True when the core ended the control connection (end of stream or reset) within the time limit.
  bool controlEnded() {
    std::array<std::uint8_t, 16> b;
    boost::system::error_code ec;
    control_.read_some(boost::asio::buffer(b), ec);  // the core sends nothing more: any byte is wrong too
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void closeControl() {
    boost::system::error_code ec;
    control_.close(ec);
  }

  // True once a datagram to the relay's port is refused: the core closed the association's socket.
  bool relayPortClosed(int attempts = 50) {
    boost::asio::ip::udp::socket probe(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    probe.connect(relay_);
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < attempts; ++i) {
      boost::system::error_code ec;
      probe.send(boost::asio::buffer(b.data(), 1), 0, ec);
      if (ec == boost::asio::error::connection_refused) return true;
      if (!readable(probe.native_handle(), 100)) continue;
      probe.receive(boost::asio::buffer(b), 0, ec);
      if (ec == boost::asio::error::connection_refused) return true;
    }
    return false;
  }

 private:
  // Asio's blocking datagram receive ignores SO_RCVTIMEO, so wait for the socket first.
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  static void setTimeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket control_{io_};
  boost::asio::ip::udp::socket udp_{io_};
  boost::asio::ip::udp::endpoint relay_;
  int reply_ = -1;
  int timeoutMs_;
};

}  // namespace tirnel::testing
