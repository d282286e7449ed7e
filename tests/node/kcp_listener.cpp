// kcp: sessions are adopted as the node's KCP library does: keyed by the sender's address, with the
// conversation id of the first data datagram of at least 32 bytes; a new id from a known address
// replaces the session only when its first segment has sn 0.
#include "node/kcp_listener.hpp"

#include <charconv>
#include <map>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "transport/kcp/fec_codec.hpp"
#include "transport/kcp/kcp_transport.hpp"

namespace tovan::testnode {
namespace {

using net::ip::udp;
namespace kcp = transport::kcp;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class KcpListener : public NodeListener {
 public:
  KcpListener(net::any_io_executor ex, ViolationSink violation)
      : strand_(net::make_strand(ex)), socket_(std::make_shared<udp::socket>(strand_)), violation_(std::move(violation)) {}

  Result<std::uint16_t> listen(const std::string& address) override {
    auto port = bindUdp(*socket_, address);
    if (!port) return port;
    // Bursts of a 1024-segment window arrive faster than one loop reads them.
    boost::system::error_code ec;
    socket_->set_option(net::socket_base::receive_buffer_size(4 << 20), ec);
    return port;
  }

  // The caller may run this on a multi-threaded executor; the socket and every session live on
  // the listener's strand.
  net::awaitable<void> run(ServeFn serve) override {
    auto self = shared_from_this();
    co_await net::co_spawn(strand_, receiveLoop(std::static_pointer_cast<KcpListener>(self), std::move(serve)),
                           net::use_awaitable);
  }

  void close() override {
    net::post(strand_, [self = shared_from_this(), this] {
      boost::system::error_code ec;
      socket_->close(ec);
    });
  }

 private:
  static net::awaitable<void> receiveLoop(std::shared_ptr<KcpListener> self, ServeFn serve) {
    co_await self->loop(std::move(serve));
  }

  net::awaitable<void> loop(ServeFn serve) {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_->async_receive_from(net::buffer(buf), from, noThrow);
      if (ec == net::error::operation_aborted || !socket_->is_open()) break;
      if (ec) continue;
      onDatagram(std::span<const std::uint8_t>(buf.data(), n), from, serve);
    }
    for (auto& [_, s] : sessions_) s->close();
    sessions_.clear();
  }

  void onDatagram(std::span<const std::uint8_t> d, const udp::endpoint& from, const ServeFn& serve) {
    if (d.size() < kcp::kSegmentHeaderSize) return;
    std::uint32_t conv = 0, sn = 0;
    bool convKnown = false;
    const std::uint16_t type = static_cast<std::uint16_t>(d[4] | d[5] << 8);
    if (type == kcp::kTypeData || type == kcp::kTypeParity) {
      if (type == kcp::kTypeData && d.size() >= kcp::kFecDataHeaderSize + kcp::kSegmentHeaderSize) {
        conv = le32(d.data() + kcp::kFecDataHeaderSize);
        sn = le32(d.data() + kcp::kFecDataHeaderSize + 12);
        convKnown = true;
      }
    } else {
      violation_("kcp datagram without the FEC header; the client runs FEC 10+3");
      return;
    }
    auto it = sessions_.find(from);
    if (it != sessions_.end() && it->second->closed()) {
      sessions_.erase(it);
      it = sessions_.end();
    }
    if (it != sessions_.end()) {
      if (!convKnown || conv == it->second->conv()) {
        it->second->deliver(d);
        return;
      }
      if (sn != 0) return;
      it->second->close();
      sessions_.erase(it);
    }
    if (!convKnown) return;
    std::erase_if(sessions_, [](const auto& kv) { return kv.second->closed(); });
    auto conn = kcp::KCPConnection::accept(strand_, socket_, from, conv);
    sessions_.emplace(from, conn);
    conn->deliver(d);
    net::co_spawn(strand_, serve(conn), logEscaped("test node kcp session"));
  }

  net::any_io_executor strand_;
  std::shared_ptr<udp::socket> socket_;
  ViolationSink violation_;
  std::map<udp::endpoint, std::shared_ptr<kcp::KCPConnection>> sessions_;
};

}  // namespace

std::shared_ptr<NodeListener> makeKcpListener(net::any_io_executor ex, ListenerOptions, ViolationSink violation) {
  return std::make_shared<KcpListener>(std::move(ex), std::move(violation));
}

}  // namespace tovan::testnode
