#pragma once
// "h2c": an HTTP/1.1 Upgrade to h2c opens the connection; after the 101 it is a plain TCP stream
// (no HTTP/2 framing follows).
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "transport/tcp_stream.hpp"
#include "transport/transport.hpp"

namespace tovan::transport::h2c {

inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

// Reads first return what came in behind the 101 response head, then go to the socket.
// No deadline of its own.
class H2CConnection : public TcpStream {
 public:
  H2CConnection(net::ip::tcp::socket socket, boost::beast::flat_buffer early)
      : TcpStream(std::move(socket)), early_(std::move(early)) {
    if (early_.size() == 0) early_.shrink_to_fit();  // an idle connection keeps no response buffer
  }

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<>> doWaitReadable() override;

 private:
  boost::beast::flat_buffer early_;
};

class H2CTransport : public Transport {
 public:
  // The request path; empty becomes "/api/v1/rpc/message".
  explicit H2CTransport(std::string path);

  // The connect and the upgrade exchange both fall within 30 s, or the deadline if sooner.
  net::awaitable<Result<std::unique_ptr<Connection>>> dial(std::string address, Clock::time_point deadline) override;
  std::string protocol() const override { return "h2c"; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tovan::transport::h2c
