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

class Watchdog;

// Every read and write carries its own deadline, set when it starts. A missed read deadline
// fails the read with timed_out; a missed write deadline fails the write and closes.
// One long-lived watchdog per direction enforces them, so an operation only records its deadline.
class TCPConnection : public TcpStream {
 public:
  TCPConnection(net::ip::tcp::socket socket, Options options);
  ~TCPConnection() override;

  void close() noexcept override;

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer head, net::const_buffer body) override;
  net::awaitable<Result<>> doWaitReadable() override;
  // The per-operation deadline overrides one set by the caller, and is the watchdog's to keep:
  // leaving the base's at max spares each operation a timer of its own.
  void beforeRead() override { setReadDeadline(Clock::time_point::max()); }
  void beforeWrite() override { setWriteDeadline(Clock::time_point::max()); }

 private:
  net::awaitable<Result<>> writeWatched(WriteBuffers buffers);

  Options options_;
  // Shared with pending timer waits and operations, which may end after the connection.
  std::shared_ptr<Watchdog> read_;
  std::shared_ptr<Watchdog> write_;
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
