#pragma once
// "ws": the tunnel as binary WebSocket messages to the node, over TCP or, for a "wss://"
// address, over TLS checked against the system's trusted roots.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "transport/transport.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tovan::transport::ws {

struct Options {
  Clock::duration heartbeatInterval = 30s;  // an empty ping this often, the first one interval in
  Clock::duration pingWriteTimeout = 10s;   // for each heartbeat ping
  Clock::duration pongReadTimeout = 120s;   // each pong from the node moves the read deadline this far
};

inline constexpr std::size_t kMaxMessageSize = 524288;  // a longer message from the node fails the read

// One WebSocket; each write is one binary message, reads return the messages' bytes in order.
// Pings from the node are answered; there is no read deadline until the node's first pong.
class WSConnection : public Connection {
 public:
  class Session;  // shared with the heartbeat task, which may outlive the connection briefly
  explicit WSConnection(std::shared_ptr<Session> session);
  ~WSConnection() override;

  net::any_io_executor executor() override;
  // WebSocket has no half-close (a close frame ends both directions), so this sends nothing.
  net::awaitable<Result<>> shutdownSend() override;
  bool carriesHalfClose() const override { return false; }
  void close() noexcept override;  // stops the heartbeat and closes the socket; no close frame
  std::string localAddress() const override;
  std::string remoteAddress() const override;

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override;

 private:
  std::shared_ptr<Session> session_;
};

class WSTransport : public Transport {
 public:
  // The request path; empty becomes "/".
  explicit WSTransport(std::string path, Options options = {});
  ~WSTransport() override;

  // address: host:port (dialled as ws://address), or a whole "ws://" or "wss://" URL. The path
  // is appended to it. Connect and handshake within 30 s, or by the deadline if sooner.
  net::awaitable<Result<std::unique_ptr<Connection>>> dial(std::string address, Clock::time_point deadline) override;
  std::string protocol() const override { return "ws"; }
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<net::ssl::context> tlsContext();

  std::string path_;
  Options options_;
  std::once_flag tlsOnce_;  // dials on several workers may ask at once
  std::shared_ptr<net::ssl::context> tls_;
};

}  // namespace tovan::transport::ws
