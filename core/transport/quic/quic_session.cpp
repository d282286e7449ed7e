/*
 * Carries one bidirectional stream over a QUIC connection, with ngtcp2 for the protocol, GnuTLS
 * for TLS and a UDP socket below. Datagrams enter through onDatagram(), whose ngtcp2 callbacks
 * fill the receive queue and release acknowledged output; write() appends to the send queue and
 * wakes the driver, whose service() handles timers, opens the stream, returns flow-control credit
 * and flushes. Readers, writers and the driver share this state without locks, so everything has
 * to run on the socket's executor. initClient() or initServer() must succeed before start(), and
 * each way of ending leads through fail(), which keeps the first error.
 */
#include "transport/quic/quic_session.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "certs/tls_library.hpp"

namespace tovan::transport::quic {
namespace {

// QUIC is TLS 1.3 only; RFC 9001 forbids the 1.3 middlebox compatibility mode.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Flow-control windows we give the peer: room for a fast loopback path without holding much.
constexpr std::uint64_t kStreamWindow = 2u << 20;
// Larger than the stream's window, so with one stream in use the stream's 2 MiB is the limit that
// takes effect.
constexpr std::uint64_t kConnectionWindow = 3u << 20;
// Written bytes not yet acknowledged before write() waits, like a socket's send buffer.
constexpr std::uint64_t kSendBuffer = 2u << 20;
// Allocation unit of both the send and the receive queue.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxBurst = 64;  // datagrams per driver turn, so reads get their turn too
constexpr auto kNever = Clock::time_point::max();

// ngtcp2 counts in nanoseconds. now() goes through here too, which is why drive() can turn an
// expiry straight back into a Clock time.
ngtcp2_duration ns(Clock::duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The pointer is the this that was handed to ngtcp2 and stored in ref_. The destructor deletes the
// connection, so no callback can come after the session is gone.
QuicSession* session(void* user) { return static_cast<QuicSession*>(user); }

// Lets the TLS helper functions get from a GnuTLS session to its QUIC connection.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return session(ref->user_data)->conn(); }

void randCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Supplies a fresh connection ID and the stateless reset token that goes with it. A failed random
// draw is reported, so ngtcp2 ends the operation instead of using unfilled bytes.
int newConnectionIdCb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// Called from within ngtcp2_conn_read_pkt(). The bytes belong to that call, so onStreamData()
// copies them.
int streamDataCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                 std::size_t len, void* user, void*) {
  return session(user)->onStreamData(flags, id, {data, len});
}

int ackedCb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  session(user)->onAcked(id, offset, len);
  return 0;
}

int streamCloseCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
  session(user)->onStreamClose(id, flags, code);
  return 0;
}

int handshakeCompletedCb(ngtcp2_conn*, void* user) {
  session(user)->onHandshakeCompleted();
  return 0;
}

// The two roles differ in how the first keys are set up: the client derives them at its start and
// again after a Retry, the server when the client's first packet arrives.
ngtcp2_callbacks callbacks(QuicSession::Role role) {
  ngtcp2_callbacks cb{};
  if (role == QuicSession::Role::client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newConnectionIdCb;
  cb.recv_stream_data = streamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.handshake_completed = handshakeCompletedCb;
  return cb;
}

// len must not exceed the 20 bytes a QUIC version 1 connection ID can have; an ID the client
// invents for the server needs at least 8.
ngtcp2_cid randomCid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len);
  return cid;
}

Error gnutlsError(int rv, const char* step) { return Error(gnutls_strerror(rv)).wrap(step); }

// The peer's reason text goes into errors and so into log lines: printable ASCII only.
std::string reasonOf(const ngtcp2_connection_close_error& cc) {
  // The reason is not zero-terminated, so its length is passed along, capped at 256 bytes.
  std::string out(reinterpret_cast<const char*>(cc.reason), std::min<std::size_t>(cc.reasonlen, 256));
  // Bytes from 0x80 up are caught whether char is signed or not: as negative values by the first
  // comparison, as large ones by the second.
  for (auto& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

// reason must outlive the close packet's writing.
void setApplicationClose(ngtcp2_connection_close_error& cc, const std::string& reason) {
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, 0, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
}

}  // namespace

std::string udpEndpointText(const udp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), ep.port()) : fmt::format("{}:{}", ip.to_string(), ep.port());
}

// executor_ is read from the parameter that socket_ then moves from, so executor_ has to stay
// declared ahead of socket_.
QuicSession::QuicSession(Role role, std::shared_ptr<udp::socket> socket, udp::endpoint peer, Options options)
    : role_(role),
      executor_(socket->get_executor()),
      socket_(std::move(socket)),
      peer_(peer),
      options_(options),
      driverTimer_(executor_),
      readWake_(executor_),
      writeWake_(executor_),
      openWake_(executor_) {
  boost::system::error_code ec;
  local_ = socket_->local_endpoint(ec);
}

// The connection holds the TLS session as its native handle, so it goes first. Either pointer may
// still be null when an init function failed half-way.
QuicSession::~QuicSession() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_tstamp QuicSession::now() const { return ns(Clock::now().time_since_epoch()); }

// The result points into local_ and peer_ and copies neither, so it must not outlive the session.
ngtcp2_path QuicSession::path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(peer_.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(peer_.size());
  return p;
}

// Shared by both roles. On an error the caller just returns: tls_ is already set and the
// destructor releases it.
Result<> QuicSession::setupTls(gnutls_session_t s, std::shared_ptr<gnutls_certificate_credentials_st> cred) {
  // GnuTLS stores the bare credentials pointer, so the session holds a reference for as long as
  // TLS may use it.
  cred_ = std::move(cred);
  const char* where = nullptr;
  if (int rv = gnutls_priority_set_direct(s, kPriority, &where); rv < 0) return gnutlsError(rv, "TLS priority");
  int rv = role_ == Role::client ? ngtcp2_crypto_gnutls_configure_client_session(s)
                                 : ngtcp2_crypto_gnutls_configure_server_session(s);
  if (rv != 0) return Error("TLS session for QUIC could not be configured");
  if (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_.get()); rv < 0) return gnutlsError(rv, "TLS credentials");
  // GnuTLS keeps the address of ref_, and the TLS helpers find the connection through it with
  // getConn(). The session can therefore not be moved.
  ref_ = {getConn, this};
  gnutls_session_set_ptr(s, &ref_);
  return Result<>{};
}

namespace {

void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const Options& o, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&s);
  // Has to come from the same clock as the timestamps given to later ngtcp2 calls, which may not
  // run backwards.
  s.initial_ts = now;
  s.handshake_timeout = ns(o.handshakeTimeout);
  ngtcp2_transport_params_default(&p);
  // The same stream is local to the client that opens it and remote to the server, so both limits
  // are set and one function serves both roles.
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_data = kConnectionWindow;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(o.idleTimeout);
}

}  // namespace

// Prepares TLS first, then creates the connection and ties the two together. Nothing is sent here;
// the first packet leaves with the driver's first turn after start().
Result<> QuicSession::initClient(std::shared_ptr<gnutls_certificate_credentials_st> cred,
                                 const std::string& serverName) {
  if (auto ready = certs::InitGnuTLS(); !ready) return ready.error();
  if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT); rv < 0) return gnutlsError(rv, "TLS session");
  if (auto r = setupTls(tls_, std::move(cred)); !r) return r;
  // No ALPN: the node offers none. The name is the fixed one, not the address dialled.
  if (int rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, serverName.data(), serverName.size()); rv < 0)
    return gnutlsError(rv, "TLS server name");
  // Makes the handshake itself check the certificate chain and the name; tlsFailure() later reads
  // the outcome. GnuTLS keeps the name's pointer, so the caller's string must stay valid until the
  // handshake is over.
  gnutls_session_set_verify_cert(tls_, serverName.c_str(), 0);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params, options_, now());
  params.initial_max_streams_bidi = 0;  // the node opens no stream of its own
  // The first ID is a provisional one for the server, used until the server announces its own; the
  // second is ours.
  auto dcid = randomCid(18), scid = randomCid(17);
  auto cb = callbacks(role_);
  auto p = path();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Error(ngtcp2_strerror(rv)).wrap("QUIC connection");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // A zero keepAlive leaves keep-alive packets off, so a quiet connection ends at the idle
  // time-out.
  if (options_.keepAlive > Clock::duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(options_.keepAlive));
  return Result<>{};
}

// Reads just the header of the client's first packet to learn its IDs and version. The packet
// itself is not consumed: it still has to go through onDatagram() for the handshake to begin.
Result<> QuicSession::initServer(std::shared_ptr<gnutls_certificate_credentials_st> cred,
                                 std::span<const std::uint8_t> initial) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return Error("not a QUIC Initial packet");
  if (auto ready = certs::InitGnuTLS(); !ready) return ready.error();
  if (int rv = gnutls_init(&tls_, GNUTLS_SERVER); rv < 0) return gnutlsError(rv, "TLS session");
  if (auto r = setupTls(tls_, std::move(cred)); !r) return r;

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params, options_, now());
  params.initial_max_streams_bidi = 1;  // the client's one stream, no more
  // Sent back to the client, which compares it with the ID it first used and gives up the
  // connection if they differ.
  params.original_dcid = hd.dcid;
  auto scid = randomCid(18);
  auto cb = callbacks(role_);
  auto p = path();
  // The client's source ID becomes the destination of our packets.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return Error(ngtcp2_strerror(rv)).wrap("QUIC connection");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (options_.keepAlive > Clock::duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(options_.keepAlive));
  return Result<>{};
}

// With ownsSocket the session reads the socket itself. Otherwise whoever shares the socket has to
// pass this peer's datagrams to onDatagram(). The socket must be non-blocking because flush() and
// the receive loop try it until it refuses.
void QuicSession::start(bool ownsSocket) {
  boost::system::error_code ec;
  socket_->non_blocking(true, ec);
  auto self = shared_from_this();
  if (ownsSocket) {
    net::co_spawn(executor_, drive(self) && receiveLoop(self), logEscaped{"quic session"});
  } else {
    net::co_spawn(executor_, drive(self), logEscaped{"quic session"});
  }
}

// self keeps the session alive while the coroutine runs.
net::awaitable<void> QuicSession::drive(std::shared_ptr<QuicSession> /*self*/) {
  // One turn of work, then sleep until the earliest reason for another. Nothing suspends between
  // choosing the time and starting the wait, so a wake() on this executor cannot slip in between
  // and be lost.
  while (phase_ != Phase::closed) {
    service();
    if (phase_ == Phase::closed) break;
    Clock::time_point at = kNever;
    // Work is already due, but the wait still happens with a time that has come: it lets the other
    // handlers on the executor run before the next turn.
    if (wakePending_) {
      at = Clock::now();
    } else if (auto expiry = ngtcp2_conn_get_expiry(conn_); expiry != UINT64_MAX) {
      at = Clock::time_point(std::chrono::nanoseconds(expiry));
    }
    // ngtcp2 knows nothing of the drain limit, so its expiry alone could let a closing session
    // sleep past it.
    if (phase_ == Phase::closing) at = std::min(at, drainUntil_);
    driverTimer_.expires_at(at);
    co_await driverTimer_.async_wait(noThrow);
  }
}

net::awaitable<void> QuicSession::receiveLoop(std::shared_ptr<QuicSession> /*self*/) {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (phase_ != Phase::closed) {
    auto [ec, n] = co_await socket_->async_receive(net::buffer(buf), noThrow);
    // The session may have been closed during the wait, and finish() closing the client's socket
    // is what ends that wait.
    if (phase_ == Phase::closed) break;
    // ICMP errors ("port unreachable" from a node not listening yet, a route that comes and
    // goes) reach a connected socket as receive errors; QUIC's own limits decide instead.
    if (ec == net::error::connection_refused || ec == net::error::host_unreachable ||
        ec == net::error::network_unreachable)
      continue;
    if (ec) {
      fail(Error::from(ec).wrap("receive"));
      break;
    }
    // One awaited datagram, then up to 64 more without suspending. The inner loop normally stops
    // when the non-blocking socket has nothing left.
    onDatagram({buf.data(), n});
    // Whatever else is queued goes in before the driver's next turn.
    for (std::size_t i = 0; i < kMaxBurst && phase_ != Phase::closed; ++i) {
      boost::system::error_code rec;
      std::size_t m = socket_->receive(net::buffer(buf), 0, rec);
      if (rec) break;
      onDatagram({buf.data(), m});
    }
  }
}

// Feeds one datagram to ngtcp2, which calls back into the onX methods before it returns. What has
// to be answered, such as acknowledgements, is sent by the driver.
void QuicSession::onDatagram(std::span<const std::uint8_t> data) {
  if (phase_ == Phase::closed) return;
  auto p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data.data(), data.size(), now());
  // Comes before the result is looked at, so a good datagram also gets the driver going.
  wake();
  if (rv == 0) return;
  // The peer has closed the connection. Nothing may be sent any more, so this goes to fail() and
  // not to closeWith().
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    std::string who = role_ == Role::client ? "the node" : "the client";
    // TLS alerts travel as transport errors 0x100 to 0x1ff with the alert in the low byte: code
    // 0x12a is alert 42, a bad certificate.
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && cc.error_code >= NGTCP2_CRYPTO_ERROR &&
        cc.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
      auto alert = static_cast<gnutls_alert_description_t>(cc.error_code - NGTCP2_CRYPTO_ERROR);
      const char* name = gnutls_alert_get_name(alert);
      return fail(Error(fmt::format("TLS alert from {}: {}", who, name ? name : "unknown")));
    }
    return fail(Error(fmt::format("connection closed by {}: code {}{}{}", who, cc.error_code,
                                  cc.reasonlen ? ": " : "", reasonOf(cc))));
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    return closeWith(cc, tlsFailure(rv));
  }
  // ngtcp2 asks for the connection to be dropped silently, so no close packet is written.
  if (rv == NGTCP2_ERR_DROP_CONN) return fail(Error(ngtcp2_strerror(rv)));
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  closeWith(cc, Error(ngtcp2_strerror(rv)));
}

// Goes from the most telling cause to the least: why the certificate was refused, then the TLS
// alert, then ngtcp2's general text.
Error QuicSession::tlsFailure(int rv) const {
  if (unsigned status = gnutls_session_get_verify_cert_status(tls_); status != 0) {
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text.assign(reinterpret_cast<const char*>(out.data), out.size);
      // GnuTLS allocated the text, so it has to be released after the copy.
      gnutls_free(out.data);
    }
    return Error(text).wrap("TLS handshake");
  }
  if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return Error(name ? name : fmt::format("alert {}", alert)).wrap("TLS handshake");
  }
  return Error(ngtcp2_strerror(rv)).wrap("TLS handshake");
}

// One driver turn. Timers come first since they may end the session, then the stream is opened and
// credit returned, so that flush() can send what those steps produced.
void QuicSession::service() {
  if (phase_ == Phase::closed) return;
  // Cleared at the start so that a request made during this turn, as by flush() after a full
  // burst, leads to another one.
  wakePending_ = false;
  if (auto ts = now(); ngtcp2_conn_get_expiry(conn_) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    // Neither time-out sends anything: the peer has gone quiet, or never answered.
    if (rv == NGTCP2_ERR_IDLE_CLOSE)
      return fail(Error("QUIC connection idle: no recent network activity", net::error::timed_out));
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      return fail(Error("QUIC handshake did not complete in time", net::error::timed_out));
    if (rv != 0) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      return closeWith(cc, Error(ngtcp2_strerror(rv)));
    }
  }
  // The server has no stream yet at this point: streamId_ stays negative until onStreamData() sees
  // the client's first bytes. The client opens its stream here.
  if (phase_ == Phase::handshaking && handshakeDone_) {
    if (role_ == Role::server) {
      phase_ = Phase::open;
    } else {
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &streamId_, nullptr);
      if (rv == 0) {
        phase_ = Phase::open;
        wakeApp();
      } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {  // blocked: wait for the node's MAX_STREAMS
        streamId_ = -1;
        ngtcp2_connection_close_error cc;
        closeReason_ = "failed to open stream";
        setApplicationClose(cc, closeReason_);
        return closeWith(cc, Error(ngtcp2_strerror(rv)));
      } else {
        // The phase stays handshaking, so each later turn tries again until the node's limit
        // allows a stream.
        streamId_ = -1;
      }
    }
  }
  // Bytes count against both the stream's and the connection's window, so both are raised. Raising
  // just the first would stall the peer once the connection's 3 MiB were used up.
  if (creditPending_ > 0 && streamId_ >= 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId_, creditPending_);
    ngtcp2_conn_extend_max_offset(conn_, creditPending_);
    creditPending_ = 0;
  }
  flush();
  if (phase_ == Phase::closing) {
    // Waiting longer gains nothing once the peer has acknowledged all queued bytes after the FIN
    // went out, the stream is gone, or the peer stopped reading. Otherwise drainUntil_ ends the
    // wait.
    bool delivered = (finSent_ && acked_ == queued_) || streamClosed_ || writeError_;
    if (delivered || Clock::now() >= drainUntil_) {
      ngtcp2_connection_close_error cc;
      closeReason_ = "connection closed";
      setApplicationClose(cc, closeReason_);
      closeWith(cc, Error::from(net::error::operation_aborted));
    }
  }
}

// Sends at most one burst, the parked datagram first. While the socket is full it does nothing;
// the handler set in sendDatagram() wakes the driver later.
void QuicSession::flush() {
  if (phase_ == Phase::closed || writeWaiting_) return;
  if (!parked_.empty()) {
    if (!sendDatagram(parked_.data(), parked_.size())) return;
    parked_.clear();
  }
  const std::size_t maxPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The send quantum is what congestion control allows in one go. A quantum of 14400 bytes with
  // 1200-byte payloads gives 12 datagrams; the result is held between 1 and 64.
  const std::size_t burst = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / maxPayload, 1, kMaxBurst);
  std::vector<std::uint8_t> pkt(maxPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto ts = now();
  bool streamBlocked = false;
  std::size_t count = 0;
  while (count < burst) {
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    std::uint64_t upTo = sent_;
    // False still lets the loop send packets with other frames. Once finSent_ is set the stream
    // has nothing new, and resending lost data is ngtcp2's part.
    const bool useStream =
        streamId_ >= 0 && !streamBlocked && !finSent_ && !writeError_ && (sent_ < queued_ || finQueued_);
    if (useStream) {
      // Collects up to 16 pieces that start at sent_. With outBase_ 0, chunks of 65536 and 10000
      // bytes and sent_ at 70000, the first chunk is skipped and the second gives 5536 bytes from
      // offset 4464.
      std::uint64_t base = outBase_;
      for (auto& chunk : out_) {
        std::uint64_t end = base + chunk.size();
        if (end > upTo && nvec < vec.size()) {
          std::size_t from = static_cast<std::size_t>(upTo - base);
          vec[nvec++] = {chunk.data() + from, chunk.size() - from};
          upTo = end;
        }
        base = end;
      }
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    // FIN marks the end of the stream, so it is offered just when the pieces reach the last queued
    // byte; with more than 16 chunks waiting it has to come later.
    const bool withFin = useStream && finQueued_ && upTo == queued_;
    if (withFin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    // Takes as much stream data as fits into one packet and reports the amount in ndatalen, or -1
    // if the packet holds none. It keeps pointers into the chunks for resending, so they stay
    // until acknowledged.
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &ndatalen, flags,
                                       useStream ? streamId_ : -1, vec.data(), nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer stopped our sending side (STOP_SENDING, a reset): what is queued never goes.
        if (!writeError_) writeError_ = Error("the peer stopped reading the stream", net::error::broken_pipe);
        writeWake_.cancel();
        streamBlocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        streamBlocked = true;  // other frames (acknowledgements) may still go out
        continue;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
      return closeWith(cc, Error(ngtcp2_strerror(static_cast<int>(n))));
    }
    if (ndatalen >= 0) {
      sent_ += static_cast<std::uint64_t>(ndatalen);
      // A packet that took just part of the data does not carry the FIN, so the flag waits until
      // the last byte is in.
      if (withFin && sent_ == queued_) finSent_ = true;
    }
    if (n == 0) break;  // congestion-limited or paced: the expiry brings us back
    ++count;
    if (!sendDatagram(pkt.data(), static_cast<std::size_t>(n))) break;
  }
  // Tells ngtcp2 when this burst left, from which it paces the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (count == burst) wakePending_ = true;  // more to send after the others had their turn
}

// Returns false just when the socket is full and the caller has to stop. True means the caller may
// go on, not that the datagram arrived.
bool QuicSession::sendDatagram(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  if (role_ == Role::client) {
    socket_->send(net::buffer(data, len), 0, ec);
  } else {
    socket_->send_to(net::buffer(data, len), peer_, 0, ec);
  }
  if (ec == net::error::would_block || ec == net::error::try_again) {
    // A refused datagram is parked, not dropped: it goes first once the socket takes more.
    if (parked_.data() != data) parked_.assign(data, data + len);
    writeWaiting_ = true;
    // The captured pointer keeps the session alive until the socket is writable. flush() returns
    // early while writeWaiting_ is set, so there is one such wait at a time.
    socket_->async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code) {
      self->writeWaiting_ = false;
      self->wake();
    });
    return false;
  }
  // Any other failure (an ICMP error reported late, no buffer space) loses the datagram, which
  // QUIC's loss recovery resends.
  return true;
}

void QuicSession::wake() {
  if (wakePending_) return;  // the driver's next turn is already due
  wakePending_ = true;
  driverTimer_.cancel();
}

// Cancelling a timer is the signal to its waiter, which then goes through its conditions again.
// That makes a needless wake harmless.
void QuicSession::wakeApp() {
  readWake_.cancel();
  writeWake_.cancel();
  openWake_.cancel();
}

// The single way into the closed phase. Later calls return at once, so the first error is the one
// readers and writers see.
void QuicSession::fail(Error e) {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  if (!failure_) failure_ = std::move(e);
  wakeApp();
  finish();
}

void QuicSession::closeWith(ngtcp2_connection_close_error& cc, Error e) {
  if (phase_ == Phase::closed) return;
  // In these two states the close has already been sent or received, and ngtcp2 refuses to write
  // another.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<std::uint8_t, 1500> pkt;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Sent once, straight to the socket and without parking: if it is lost, the peer notices
    // through its own idle time-out.
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &cc, now());
    if (n > 0) {
      boost::system::error_code ec;
      if (role_ == Role::client) {
        socket_->send(net::buffer(pkt.data(), static_cast<std::size_t>(n)), 0, ec);
      } else {
        socket_->send_to(net::buffer(pkt.data(), static_cast<std::size_t>(n)), peer_, 0, ec);
      }
    }
  }
  fail(std::move(e));
}

// Runs once, from fail(). The client's socket is closed, which also ends the pending receive; a
// server's socket stays open.
void QuicSession::finish() {
  driverTimer_.cancel();
  if (role_ == Role::client) {
    boost::system::error_code ec;
    socket_->close(ec);
  }
  // Posted, not called, because the handler may drop the owner's reference while this session's
  // methods are still on the stack. The exchange leaves it empty, so it runs once.
  if (onFinished) net::post(executor_, std::exchange(onFinished, nullptr));
}

// Closes at once with the given reason and drops what is still queued, unlike close(), which gives
// an open stream time to drain.
void QuicSession::abort(std::string reason) {
  appClosed_ = true;
  wakeApp();
  ngtcp2_connection_close_error cc;
  closeReason_ = std::move(reason);
  setApplicationClose(cc, closeReason_);
  closeWith(cc, Error::from(net::error::operation_aborted));
}

int QuicSession::onStreamData(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data) {
  // The server adopts the first stream that brings data; the client has had its ID since opening
  // it.
  if (streamId_ < 0 && role_ == Role::server) streamId_ = id;
  if (id != streamId_) {
    // Not our stream: take the bytes off the books so the connection's window does not shrink.
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    return 0;
  }
  if (!data.empty()) {
    // Starts a new chunk when the data would not fit into the last one's capacity. With 1200-byte
    // pieces a 64 KiB chunk takes 54, or 64800 bytes, and the 55th opens the next.
    if (in_.empty() || in_.back().size() + data.size() > in_.back().capacity()) {
      in_.emplace_back();
      in_.back().reserve(std::max(kChunk, data.size()));
    }
    in_.back().insert(in_.back().end(), data.begin(), data.end());
    inBytes_ += data.size();
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) finReceived_ = true;
  // Also needed for a FIN without data, so that a waiting reader learns of the end.
  readWake_.cancel();
  return 0;
}

void QuicSession::onAcked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  if (id != streamId_) return;
  acked_ = std::max(acked_, offset + len);  // ngtcp2 acknowledges from the front, contiguously
  // Frees whole chunks only. With chunks of 65536 and 10000 bytes and acked_ at 70000, the first
  // goes and outBase_ becomes 65536, while the second stays until 75536.
  while (!out_.empty() && outBase_ + out_.front().size() <= acked_) {
    outBase_ += out_.front().size();
    out_.pop_front();
  }
  writeWake_.cancel();
}

void QuicSession::onStreamClose(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
  if (id != streamId_) return;
  streamClosed_ = true;
  // After a FIN the close is the normal end and readers get eof. Without one, data may be missing,
  // so they get an error instead.
  if (!finReceived_) {
    streamError_ = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                       ? Error(fmt::format("stream reset by the peer: code {}", code))
                       : Error("stream closed by the peer");
  }
  wakeApp();
}

// Returns once the stream may be used, or with the failure, the deadline or the caller's
// cancellation, whichever comes first.
net::awaitable<Result<>> QuicSession::waitOpen(Clock::time_point deadline) {
  auto state = co_await net::this_coro::cancellation_state;
  for (;;) {
    if (phase_ == Phase::open) co_return Result<>{};
    if (failure_) co_return *failure_;
    if (Clock::now() >= deadline) co_return Error::from(net::error::timed_out);
    openWake_.expires_at(deadline);
    co_await openWake_.async_wait(noThrow);
    // wakeApp() and a cancelled caller both end the wait with the same error code, so the
    // coroutine's own cancellation state has to tell them apart.
    if (state.cancelled() != net::cancellation_type::none) co_return Error::from(net::error::operation_aborted);
  }
}

// Buffered bytes come before eof and before errors, so what arrived ahead of a failure is still
// delivered. After our own close() nothing is, not even buffered data.
net::awaitable<Result<std::size_t>> QuicSession::readSome(net::mutable_buffer buf, Clock::time_point deadline) {
  auto state = co_await net::this_coro::cancellation_state;
  for (;;) {
    if (appClosed_) co_return Error::from(net::error::operation_aborted);
    if (inBytes_ > 0) {
      auto* out = static_cast<std::uint8_t*>(buf.data());
      std::size_t n = 0;
      while (n < buf.size() && !in_.empty()) {
        auto& front = in_.front();
        // inFront_ is how much of the first chunk has been read already; a chunk is released once
        // it is used up.
        std::size_t take = std::min(buf.size() - n, front.size() - inFront_);
        std::copy_n(front.data() + inFront_, take, out + n);
        n += take;
        inFront_ += take;
        if (inFront_ == front.size()) {
          in_.pop_front();
          inFront_ = 0;
        }
      }
      inBytes_ -= n;
      // Credit follows what the application took, not what arrived, so a slow reader slows the
      // peer down. One eighth of the window is 256 KiB.
      creditPending_ += n;
      // Credit goes back in batches, or at once when the reader has caught up.
      if (creditPending_ >= kStreamWindow / 8 || inBytes_ == 0) wake();
      co_return n;
    }
    if (finReceived_) co_return Error::from(net::error::eof);
    if (streamError_) co_return *streamError_;
    if (failure_) co_return *failure_;
    if (Clock::now() >= deadline) co_return Error::from(net::error::timed_out);
    readWake_.expires_at(deadline);
    co_await readWake_.async_wait(noThrow);
    if (state.cancelled() != net::cancellation_type::none) co_return Error::from(net::error::operation_aborted);
  }
}

// Success means queued, not delivered. The limit is checked before the buffer is added and the
// whole buffer is then taken, so the unacknowledged amount can pass 2 MiB by up to one buffer.
net::awaitable<Result<>> QuicSession::write(net::const_buffer buf, Clock::time_point deadline) {
  auto state = co_await net::this_coro::cancellation_state;
  for (;;) {
    if (appClosed_) co_return Error::from(net::error::operation_aborted);
    if (failure_) co_return *failure_;
    if (writeError_) co_return *writeError_;
    // A stream that closed after a proper FIN leaves streamError_ empty, so this check does not
    // reject the write.
    if (streamError_ && streamClosed_) co_return *streamError_;
    if (finQueued_) co_return Error::from(net::error::broken_pipe);
    if (queued_ - acked_ < kSendBuffer) break;
    if (Clock::now() >= deadline) co_return Error::from(net::error::timed_out);
    writeWake_.expires_at(deadline);
    co_await writeWake_.async_wait(noThrow);
    if (state.cancelled() != net::cancellation_type::none) co_return Error::from(net::error::operation_aborted);
  }
  auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    // Chunks never grow past their capacity: ngtcp2 points into them until acknowledged.
    if (out_.empty() || out_.back().size() == out_.back().capacity()) {
      out_.emplace_back();
      out_.back().reserve(kChunk);
    }
    auto& chunk = out_.back();
    // Fills the last chunk to its capacity and no further. A 100000-byte write into an empty queue
    // becomes chunks of 65536 and 34464 bytes.
    std::size_t take = std::min(left, chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), p, p + take);
    p += take;
    left -= take;
  }
  queued_ += buf.size();
  wake();
  co_return Result<>{};
}

// Bytes queued earlier still go out, with the FIN behind them. A later write() fails with
// broken_pipe, while reading goes on.
void QuicSession::shutdownSend() {
  if (finQueued_) return;
  finQueued_ = true;
  wake();
}

// Returns without waiting. An open session goes on in the background until service() finds the
// data delivered or the drain time over; one still in its handshake has no stream data to save and
// closes at once.
void QuicSession::close() {
  if (appClosed_) return;
  appClosed_ = true;
  wakeApp();
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::open) {
    // The stream's end and its last bytes get a short while to reach the peer before the close.
    finQueued_ = true;
    phase_ = Phase::closing;
    drainUntil_ = Clock::now() + options_.closeDrain;
    wake();
    return;
  }
  ngtcp2_connection_close_error cc;
  closeReason_ = "connection closed";
  setApplicationClose(cc, closeReason_);
  closeWith(cc, Error::from(net::error::operation_aborted));
}

QUICConnection::QUICConnection(std::shared_ptr<QuicSession> session) : session_(std::move(session)) {}

// The driver coroutine holds its own reference to the session, so queued bytes can still drain
// after this object is gone.
QUICConnection::~QUICConnection() { session_->close(); }

net::awaitable<Result<>> QUICConnection::shutdownSend() {
  session_->shutdownSend();
  co_return Result<>{};
}

void QUICConnection::close() noexcept { session_->close(); }

std::string QUICConnection::localAddress() const { return udpEndpointText(session_->localEndpoint()); }
std::string QUICConnection::remoteAddress() const { return udpEndpointText(session_->peer()); }

// Not a coroutine itself, so the time-out counts from this call and not from the first co_await.
// The session must stay alive until the returned awaitable has finished.
net::awaitable<Result<std::size_t>> QUICConnection::doReadSome(net::mutable_buffer buf) {
  return session_->readSome(buf, Clock::now() + session_->options().readTimeout);
}

// Connection::write closes the connection on timed_out.
net::awaitable<Result<>> QUICConnection::doWrite(net::const_buffer buf) {
  return session_->write(buf, Clock::now() + session_->options().writeTimeout);
}

}  // namespace tovan::transport::quic
