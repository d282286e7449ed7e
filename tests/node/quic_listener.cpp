// quic: ngtcp2's server side on one UDP socket. Each client dials from a socket of its own, so
// datagrams are told apart by their source address; the node never migrates a connection.
#include <charconv>
#include <map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "certs/tls_library.hpp"
#include "node/node_listener.hpp"
#include "transport/quic/quic_session.hpp"

namespace tovan::testnode {

namespace quic = transport::quic;
using net::ip::udp;

namespace {

// The core offers no ALPN protocol (the node negotiates none); a ClientHello carrying one is a
// deviation, and failing its handshake makes it impossible to miss.
int clientHelloHook(gnutls_session_t, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
  bool alpn = false;
  gnutls_ext_raw_parse(
      &alpn,
      [](void* ctx, unsigned id, const unsigned char*, unsigned) {
        if (id == 16) *static_cast<bool*>(ctx) = true;
        return 0;
      },
      msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  if (!alpn) return 0;
  fmt::print(stderr, "test node: PROTOCOL VIOLATION: the QUIC client offered ALPN\n");
  return GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

class QuicListener : public NodeListener {
 public:
  QuicListener(net::any_io_executor ex, ListenerOptions options)
      : strand_(net::make_strand(ex)), socket_(std::make_shared<udp::socket>(strand_)), options_(std::move(options)) {}

  Result<std::uint16_t> listen(const std::string& address) override {
    if (options_.certFile.empty() || options_.keyFile.empty())
      return Error("quic needs a certificate and its key (--cert, --key)");
    if (auto ready = certs::InitGnuTLS(); !ready) return ready.error();
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) return Error(gnutls_strerror(rv));
    cred_.reset(cred, gnutls_certificate_free_credentials);
    if (int rv = gnutls_certificate_set_x509_key_file(cred, options_.certFile.c_str(), options_.keyFile.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
        rv < 0)
      return Error(gnutls_strerror(rv)).wrap(fmt::format("certificate {}", options_.certFile));

    return bindUdp(*socket_, address);
  }

  // The sessions live on the listener's strand, so its loop must run there too, whatever
  // executor the caller spawned run() on.
  net::awaitable<void> run(ServeFn serve) override {
    co_await net::co_spawn(strand_, receive(std::move(serve)), net::use_awaitable);
  }

  net::awaitable<void> receive(ServeFn serve) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_->async_receive_from(net::buffer(buf), from, noThrow);
      if (ec == net::error::operation_aborted || !socket_->is_open()) co_return;
      if (ec) continue;  // an ICMP error for a client that has gone
      std::span<const std::uint8_t> data(buf.data(), n);
      if (auto it = sessions_.find(from); it != sessions_.end()) {
        auto session = it->second;
        session->onDatagram(data);
        continue;
      }
      auto session = std::make_shared<quic::QuicSession>(quic::QuicSession::Role::server, socket_, from,
                                                         quic::Options{.keepAlive = Clock::duration::zero()});
      if (!session->initServer(cred_, data)) continue;  // not an Initial: a stray packet
      gnutls_handshake_set_hook_function(session->tls(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                         clientHelloHook);
      std::weak_ptr<QuicListener> weak = std::static_pointer_cast<QuicListener>(self);
      session->onFinished = [weak, from, s = std::weak_ptr(session)] {
        auto l = weak.lock();
        if (!l) return;
        auto it = l->sessions_.find(from);
        if (it != l->sessions_.end() && it->second == s.lock()) l->sessions_.erase(it);
      };
      sessions_[from] = session;
      session->start(false);
      session->onDatagram(data);
      net::co_spawn(strand_, serve(std::make_shared<quic::QUICConnection>(session)),
                    logEscaped("test node quic connection"));
    }
  }

  void close() override {
    net::post(strand_, [self = shared_from_this(), this] {
      boost::system::error_code ec;
      socket_->close(ec);
      auto sessions = std::move(sessions_);
      for (auto& [_, s] : sessions) s->abort("node stopping");
    });
  }

 private:
  net::any_io_executor strand_;
  std::shared_ptr<udp::socket> socket_;
  ListenerOptions options_;
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
  std::map<udp::endpoint, std::shared_ptr<quic::QuicSession>> sessions_;
};

}  // namespace

std::shared_ptr<NodeListener> makeQuicListener(net::any_io_executor ex, ListenerOptions options) {
  return std::make_shared<QuicListener>(std::move(ex), std::move(options));
}

}  // namespace tovan::testnode
