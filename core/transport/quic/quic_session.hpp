#pragma once
// One QUIC connection carrying one bidirectional stream, on ngtcp2 with GnuTLS. The client
// transport and the test node's listener both build on it; only the setup differs.
//
// One driver coroutine owns the ngtcp2_conn and alone calls into it: datagrams in, the timer at
// ngtcp2_conn_get_expiry, then the write loop. The Connection side only touches the stream
// buffers and wakes the driver. Everything runs on the executor the session was made on.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/connection.hpp"

namespace tovan::transport::quic {

using net::ip::udp;

struct Options {
  Clock::duration readTimeout = 300s;       // each read: a node silent this long fails the read
  Clock::duration writeTimeout = 30s;       // each write
  Clock::duration handshakeTimeout = 30s;   // the handshake's idle limit
  Clock::duration idleTimeout = 600s;       // an established connection that hears nothing this long ends
  Clock::duration keepAlive = 30s;          // a PING after this much quiet; zero: none
  Clock::duration closeDrain = 5s;          // how long close() lets the last bytes reach the peer
};

class QuicSession : public std::enable_shared_from_this<QuicSession> {
 public:
  enum class Role { client, server };

  // socket: the client's own (connected) or the listener's shared one; peer: where datagrams go.
  QuicSession(Role role, std::shared_ptr<udp::socket> socket, udp::endpoint peer, Options options);
  ~QuicSession();
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;

  // Client: a new connection verifying serverName against the roots in cred.
  Result<> initClient(std::shared_ptr<gnutls_certificate_credentials_st> cred, const std::string& serverName);
  // Server: from the client's first Initial, presenting the certificate in cred.
  Result<> initServer(std::shared_ptr<gnutls_certificate_credentials_st> cred, std::span<const std::uint8_t> initial);

  // Starts the driver (and, when the session owns its socket, the receive loop).
  void start(bool ownsSocket);

  // A datagram from the peer; the listener calls it for server sessions. Wakes the driver.
  void onDatagram(std::span<const std::uint8_t> data);

  // Client: waits until the stream is open, the session failed, or the deadline.
  net::awaitable<Result<>> waitOpen(Clock::time_point deadline);
  bool handshakeDone() const { return handshakeDone_; }
  // Ends the session at once with an application close carrying reason (code 0).
  void abort(std::string reason);

  // The stream, for the Connection. Past the deadline the operation fails with timed_out; the
  // wait for it is the one the operation makes anyway, so a deadline costs no timer of its own.
  net::awaitable<Result<std::size_t>> readSome(net::mutable_buffer buf, Clock::time_point deadline);
  net::awaitable<Result<>> write(net::const_buffer buf, Clock::time_point deadline);
  void shutdownSend();
  void close();  // FIN, a bounded wait for the peer's acknowledgements, then CONNECTION_CLOSE
  bool finished() const { return phase_ == Phase::closed; }

  net::any_io_executor executor() const { return executor_; }
  const udp::endpoint& localEndpoint() const { return local_; }
  const udp::endpoint& peer() const { return peer_; }
  const Options& options() const { return options_; }

  // Server: called once when the session has ended, so the listener can forget it.
  std::function<void()> onFinished;

  // ngtcp2 callbacks, through thin trampolines.
  ngtcp2_conn* conn() const { return conn_; }
  gnutls_session_t tls() const { return tls_; }
  int onStreamData(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data);
  void onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  void onStreamClose(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  void onHandshakeCompleted() { handshakeDone_ = true; }

 private:
  enum class Phase { handshaking, open, closing, closed };

  net::awaitable<void> drive(std::shared_ptr<QuicSession> self);
  net::awaitable<void> receiveLoop(std::shared_ptr<QuicSession> self);
  void service();  // one turn of the driver: expiry, credit, stream, flush, close steps
  void flush();
  bool sendDatagram(const std::uint8_t* data, std::size_t len);
  void wake();
  void wakeApp();
  void fail(Error e);                                   // ends without a close packet
  void closeWith(ngtcp2_connection_close_error& cc, Error e);  // sends CONNECTION_CLOSE, then ends
  void finish();
  Error tlsFailure(int rv) const;
  ngtcp2_tstamp now() const;
  ngtcp2_path path();
  Result<> setupTls(gnutls_session_t s, std::shared_ptr<gnutls_certificate_credentials_st> cred);

  Role role_;
  net::any_io_executor executor_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint local_, peer_;
  Options options_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
  ngtcp2_crypto_conn_ref ref_{};

  Phase phase_ = Phase::handshaking;
  bool handshakeDone_ = false;
  std::optional<Error> failure_;  // why the session ended, for the stream's reads and writes
  bool appClosed_ = false;        // close() or abort(): the Connection is done with it
  Clock::time_point drainUntil_{};
  std::string closeReason_;  // the application close's reason, alive while the packet is written

  net::steady_timer driverTimer_;
  bool wakePending_ = true;
  net::steady_timer readWake_, writeWake_, openWake_;
  std::vector<std::uint8_t> parked_;  // a datagram the socket refused for now
  bool writeWaiting_ = false;

  std::int64_t streamId_ = -1;
  // Received, not yet read; credit goes back to the peer only as the reader consumes.
  std::deque<std::vector<std::uint8_t>> in_;
  std::size_t inFront_ = 0, inBytes_ = 0;
  std::uint64_t creditPending_ = 0;
  bool finReceived_ = false;
  std::optional<Error> streamError_;
  bool streamClosed_ = false;

  // ngtcp2 keeps no copy: written bytes live here until the peer acknowledges them.
  std::deque<std::vector<std::uint8_t>> out_;
  std::uint64_t outBase_ = 0;  // stream offset of out_.front()
  std::uint64_t sent_ = 0, queued_ = 0, acked_ = 0;
  bool finQueued_ = false, finSent_ = false;
  std::optional<Error> writeError_;  // our sending side was stopped by the peer
};

// The Connection over a session; closing or dropping it closes the session, whose driver lives on
// until the close is done.
class QUICConnection : public Connection {
 public:
  explicit QUICConnection(std::shared_ptr<QuicSession> session);
  ~QUICConnection() override;

  net::any_io_executor executor() override { return session_->executor(); }
  net::awaitable<Result<>> shutdownSend() override;
  void close() noexcept override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override;
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override;
  // Each read and write has its own limit, which the session enforces; the base's race stays off.
  void beforeRead() override { setReadDeadline(Clock::time_point::max()); }
  void beforeWrite() override { setWriteDeadline(Clock::time_point::max()); }

 private:
  std::shared_ptr<QuicSession> session_;
};

std::string udpEndpointText(const udp::endpoint& ep);  // "1.2.3.4:80", "[::1]:80"

}  // namespace tovan::transport::quic
