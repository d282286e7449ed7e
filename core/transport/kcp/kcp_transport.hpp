#pragma once
// "kcp": the tunnel over KCP on UDP with forward error correction (10 data + 3 parity shards),
// unencrypted, in the framing the node's KCP library speaks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "transport/kcp/kcp_control.hpp"
#include "transport/transport.hpp"

namespace tovan::transport::kcp {

using net::ip::udp;

struct SessionOptions {
  ArqOptions arq;  // its reserved room is set to the FEC header's, whatever is given
  // Nothing at all from the node for this long ends the session: KCP has no end of stream and no
  // keep-alive, so without it a finished tunnel whose node went quiet would live for ever.
  Clock::duration idleLimit = 300s;
  std::size_t readBufferLimit = 256 * 1024;   // held for the reader before KCP's window closes
  std::size_t writeBufferLimit = 256 * 1024;  // taken from writers before they wait
};

class Session;

// What a session saw, for tests and benchmarks.
struct SessionStats {
  std::size_t largestDatagramSent = 0;
  std::uint64_t datagramsSent = 0;
  std::uint64_t datagramsReceived = 0;
  std::uint64_t recovered = 0;    // data datagrams rebuilt from parity and accepted by KCP
  std::uint64_t inputErrors = 0;  // datagrams, received or rebuilt, that KCP refused
};

// One KCP session. A driver coroutine on the connection's strand alone touches the control block
// and the FEC codec: it takes datagrams in, runs the flush timer and sends; readSome and write
// only touch byte buffers and wake it.
class KCPConnection : public Connection {
 public:
  // The client side: the connection owns and reads its socket, taking datagrams from peer only.
  static std::unique_ptr<KCPConnection> open(net::any_io_executor strand, udp::socket socket, udp::endpoint peer,
                                             std::uint32_t conv, SessionOptions options = {});
  // The listening side: datagrams come through deliver(); replies go out on the shared socket.
  static std::shared_ptr<KCPConnection> accept(net::any_io_executor strand, std::shared_ptr<udp::socket> socket,
                                               udp::endpoint peer, std::uint32_t conv, SessionOptions options = {});
  ~KCPConnection() override;

  net::any_io_executor executor() override;
  // KCP has no half-close: nothing is sent, and the node learns of our end only from the
  // tunnel's own framing or when the session closes.
  net::awaitable<Result<>> shutdownSend() override { co_return Result<>{}; }
  bool carriesHalfClose() const override { return false; }
  void close() noexcept override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;

  // The listening side: one datagram from the peer, on the strand.
  void deliver(std::span<const std::uint8_t> datagram);
  bool closed() const;
  std::uint32_t conv() const;
  std::size_t largestDatagramSent() const { return stats().largestDatagramSent; }
  SessionStats stats() const;

  // Sessions whose driver or connection still exists, for tests that check nothing is left.
  static std::size_t liveSessions();

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override;

 private:
  explicit KCPConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::shared_ptr<Session> session_;
};

class KCPTransport : public Transport {
 public:
  KCPTransport() = default;
  explicit KCPTransport(SessionOptions options) : options_(options) {}

  // No handshake: succeeds once the address resolves and a UDP socket opens; a node that is down
  // shows only when the first read waits in vain.
  net::awaitable<Result<std::unique_ptr<Connection>>> dial(std::string address, Clock::time_point deadline) override;
  std::string protocol() const override { return "kcp"; }

 private:
  SessionOptions options_;
};

}  // namespace tovan::transport::kcp
