#pragma once
// "tcp": the tunnel runs straight over a TCP socket to the node.
#include <memory>
#include <string>

#include "transport/tcp_stream.hpp"
#include "transport/transport.hpp"

namespace tovan::transport::tcp {

struct Options {
  Clock::duration readTimeout = 300s;  // each read: a node silent this long fails the read
  Clock::duration writeTimeout = 30s;  // each write
};

// Every read and write carries its own deadline, set when it starts.
class TCPConnection : public TcpStream {
 public:
  TCPConnection(net::ip::tcp::socket socket, Options options) : TcpStream(std::move(socket)), options_(options) {}

 protected:
  void beforeRead() override { setReadDeadline(Clock::now() + options_.readTimeout); }
  void beforeWrite() override { setWriteDeadline(Clock::now() + options_.writeTimeout); }

 private:
  Options options_;
};

class TCPTransport : public Transport {
 public:
  TCPTransport() = default;
  explicit TCPTransport(Options options) : options_(options) {}

  // Connects within 30 s (or by the deadline if sooner); keep-alive every 30 s, no-delay on.
  net::awaitable<Result<std::unique_ptr<Connection>>> dial(std::string address, Clock::time_point deadline) override;
  std::string protocol() const override { return "tcp"; }

 private:
  Options options_;
};

}  // namespace tovan::transport::tcp
