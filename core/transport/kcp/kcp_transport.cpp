/*
 * Carries a byte stream over UDP with KCP and forward error correction. Written bytes wait in
 * pending_, pump() moves them into KCP, and a flush calls output(), which adds parity and queues
 * datagrams for sendLoop(). Incoming datagrams, from the session's own socket or through
 * deliver(), pass the FEC decoder and KCP, and pump() puts the resulting segments in inbox_ for
 * the reader. All this shares one strand without locks, and the coroutines wake each other by
 * cancelling timers. KCPConnection is the handle on such a session, and KCPTransport::dial
 * resolves the address and opens the socket for it.
 */
#include "transport/kcp/kcp_transport.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "transport/kcp/fec_codec.hpp"
#include "transport/tcp_dialer.hpp"

namespace tovan::transport::kcp {
namespace {

constexpr std::size_t kReadBufferSize = 1500;  // as the node's library: larger datagrams are cut
constexpr std::size_t kMinDatagram = kSegmentHeaderSize;  // smaller ones are noise
// A full window is 1024 datagrams arriving in a burst; the default buffer holds about 150, and what
// overflows is lost and resent.
constexpr int kSocketBuffer = 4 << 20;

// Counts Session objects from constructor to destructor; atomic because sessions may live on
// different strands.
std::atomic<std::size_t> gLiveSessions{0};

// Milliseconds since the first call in this process, shared by the sessions. The 32-bit value
// wraps after about 49.7 days, so compare times by difference.
std::uint32_t nowMs() {
  static const auto epoch = Clock::now();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch).count());
}

// IPv6 addresses get brackets so that the port stays separable, as in [::1]:443.
std::string endpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The FEC header and size field go in front of the segments of every datagram.
ArqOptions withFecRoom(ArqOptions arq) {
  arq.reserved = static_cast<std::uint32_t>(kFecDataHeaderSize);
  return arq;
}

std::uint32_t randomConv() {
  std::random_device rd;  // the OS's random source
  return static_cast<std::uint32_t>(rd());
}

}  // namespace

// Owned jointly by its KCPConnection and by the driver coroutine, so it outlives the handle until
// the loops have ended. close() is what makes them end.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The three wake timers never expire; they serve as events, where cancel() resumes whoever
  // waits. The KCP callback uses fec_ and the queues, which are built after kcp_, so no flush may
  // happen before construction is complete.
  Session(net::any_io_executor strand, std::shared_ptr<udp::socket> socket, bool ownsSocket, udp::endpoint peer,
          std::uint32_t conv, SessionOptions options)
      : strand_(strand),
        socket_(std::move(socket)),
        ownsSocket_(ownsSocket),
        peer_(peer),
        options_(options),
        kcp_(conv, withFecRoom(options.arq), [this](std::span<std::uint8_t> d) { output(d); }),
        flushTimer_(strand),
        sendWake_(strand, Clock::time_point::max()),
        readWake_(strand, Clock::time_point::max()),
        writeWake_(strand, Clock::time_point::max()),
        lastHeard_(Clock::now()) {
    ++gLiveSessions;
  }
  // A shared socket is left open, since other sessions may still be sending on it.
  ~Session() {
    boost::system::error_code ec;
    if (ownsSocket_) socket_->close(ec);
    --gLiveSessions;
  }

  // Kept out of the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object.
  void start() {
    net::co_spawn(strand_, drive(shared_from_this()), logEscaped{"kcp session"});
  }

  // All below run on the strand.
  void deliver(std::span<const std::uint8_t> d) {
    // Datagrams dropped here do not refresh lastHeard_, so short noise cannot hold off the idle
    // limit.
    if (closed_ || d.size() < kMinDatagram) return;
    lastHeard_ = Clock::now();
    ++stats_.datagramsReceived;
    const auto now = nowMs();
    // Bytes 4 and 5 are the FEC type, or cmd and frg in a bare KCP segment: a push with frg 0
    // reads as 0x0051.
    const std::uint16_t type = static_cast<std::uint16_t>(d[4] | d[5] << 8);
    // KCP's cmd (81-84) and frg bytes never read as 0x00f1 or 0x00f2, so the two kinds tell apart.
    if (type == kTypeData || type == kTypeParity) {
      if (d.size() < kFecDataHeaderSize) return;
      auto recovered = fecIn_.decode(d, now);
      // Only a data shard has KCP segments behind its header; a parity shard serves the decoder
      // alone.
      if (type == kTypeData) count(kcp_.input(d.subspan(kFecDataHeaderSize), true, now), false);
      for (auto& r : recovered) {
        // A rebuilt shard starts with a little-endian size that counts its own two bytes: 0x40,
        // 0x05 is 1344, so 1342 bytes go to KCP and anything after them is ignored. A shard too
        // short to hold the size gives 0 and is refused below.
        const std::size_t size = r.size() >= 2 ? static_cast<std::size_t>(r[0] | r[1] << 8) : 0;
        if (size < 2 || size > r.size()) {
          ++stats_.inputErrors;
          continue;
        }
        count(kcp_.input(std::span<const std::uint8_t>(r).subspan(2, size - 2), false, now), true);
      }
    } else {
      count(kcp_.input(d, true, now), false);
    }
    afterInput();
  }

  // Only the first call has an effect, so the first failure is the one reported. closed_ and
  // failure_ are set before the timers are cancelled, because the woken coroutines check them to
  // decide whether to stop.
  void close(std::optional<Error> failure) {
    if (closed_) return;
    closed_ = true;
    failure_ = std::move(failure);
    boost::system::error_code ec;
    if (ownsSocket_) socket_->close(ec);
    flushTimer_.cancel();
    sendWake_.cancel();
    readWake_.cancel();
    writeWake_.cancel();
  }
  bool closed() const { return closed_; }
  std::uint32_t conv() const { return kcp_.conv(); }
  SessionStats stats() const { return stats_; }
  net::any_io_executor executor() const { return strand_; }
  udp::endpoint peer() const { return peer_; }
  std::string local() const {
    boost::system::error_code ec;
    auto ep = socket_->local_endpoint(ec);
    return ec ? std::string() : endpointText(ep);
  }

  // Returns as soon as there is at least one byte, joining segments while the buffer has room.
  // Buffered bytes come before the end of the session: a reader still gets what arrived before
  // close().
  net::awaitable<Result<std::size_t>> readSome(net::mutable_buffer buf) {
    for (;;) {
      if (readBytes_ > 0) {
        std::size_t n = 0;
        auto* out = static_cast<std::uint8_t*>(buf.data());
        while (n < buf.size() && !inbox_.empty()) {
          auto& front = inbox_.front();
          std::size_t take = std::min(buf.size() - n, front.size() - inboxOffset_);
          std::memcpy(out + n, front.data() + inboxOffset_, take);
          n += take;
          inboxOffset_ += take;
          // A partly read segment stays at the front: reading 100 bytes of a 1318-byte segment
          // leaves inboxOffset_ at 100 and 1218 bytes for the next call.
          if (inboxOffset_ == front.size()) {
            inbox_.pop_front();
            inboxOffset_ = 0;
          }
        }
        // Only crossing the limit needs a poke: pump() stopped taking segments there. The flush
        // that follows empties KCP's queue further and can tell the peer of the reopened window.
        const bool wasFull = readBytes_ >= options_.readBufferLimit;
        readBytes_ -= n;
        if (wasFull && readBytes_ < options_.readBufferLimit) poke();  // KCP holds more for us
        co_return n;
      }
      if (buf.size() == 0) co_return 0;
      if (auto e = ended()) co_return *e;
      // No other handler of the strand runs between the checks above and this wait, so a wake
      // cannot be missed.
      readWake_.expires_at(Clock::time_point::max());
      co_await readWake_.async_wait(noThrow);
      // The wait ends alike on a wake and on cancellation of the caller; only the cancellation
      // state tells them apart.
      if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none)
        co_return Error::from(net::error::operation_aborted);
    }
  }

  // Completes once all bytes are in pending_, which does not mean they were sent or acknowledged.
  // On an error part of the buffer may already have been taken.
  net::awaitable<Result<>> write(net::const_buffer buf) {
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      if (auto e = ended()) co_return *e;
      // With the default limit of 262144, a write of 300000 into an empty buffer takes 262144,
      // wakes the driver and waits for room for the other 37856.
      if (pending_.size() < options_.writeBufferLimit) {
        std::size_t take = std::min(left, options_.writeBufferLimit - pending_.size());
        pending_.insert(pending_.end(), p, p + take);
        p += take;
        left -= take;
        poke();
        continue;
      }
      writeWake_.expires_at(Clock::time_point::max());
      co_await writeWake_.async_wait(noThrow);
      if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none)
        co_return Error::from(net::error::operation_aborted);
    }
    co_return Result<>{};
  }

 private:
  void count(int inputResult, bool rebuilt) {
    if (inputResult != 0)
      ++stats_.inputErrors;
    else if (rebuilt)
      ++stats_.recovered;
  }

  // A recorded failure goes before the plain abort, so readers and writers learn the real cause.
  std::optional<Error> ended() const {
    if (failure_) return *failure_;
    if (closed_) return Error::from(net::error::operation_aborted);
    return std::nullopt;
  }

  // Ends the flush loop's sleep early, so it pumps and flushes now rather than after the interval.
  // If the timer has already fired, the round that is due does the same work.
  void poke() {
    if (!closed_) flushTimer_.cancel();
  }

  // Runs inside kcp_.flush(), and d is valid only during the call, so each datagram is copied into
  // the queue. Encoding comes first because it writes into d itself.
  void output(std::span<std::uint8_t> d) {
    std::vector<std::vector<std::uint8_t>> parity;
    fec_.encode(d, parity);  // fills the FEC header and size in the reserved bytes
    queueDatagram(d);
    for (auto& p : parity) queueDatagram(p);
  }

  void queueDatagram(std::span<const std::uint8_t> d) {
    stats_.largestDatagramSent = std::max(stats_.largestDatagramSent, d.size());
    ++stats_.datagramsSent;
    std::vector<std::uint8_t> buf;
    // Takes a sent buffer back into use, so that assign() can usually do without an allocation.
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    buf.assign(d.begin(), d.end());
    outbox_.push_back(std::move(buf));
    // Has no effect while a send is in progress; sendLoop() then finds the new entry when it
    // checks outbox_ again.
    sendWake_.cancel();
  }

  // Moves written bytes into KCP while its windows allow, and received bytes out for the reader.
  // Whether KCP got new bytes to send.
  bool pump() {
    // Noted before bytes move, so a writer is woken only when the buffer drops from full to below
    // the limit.
    const bool writerWaiting = pending_.size() >= options_.writeBufferLimit;
    std::size_t taken = 0;
    // The window is checked once per chunk, so a 64 KiB chunk, about 50 segments at the default
    // mtu, may run past it by nearly that many.
    while (taken < pending_.size() && !kcp_.sendWindowFull()) {
      std::size_t n = std::min<std::size_t>(pending_.size() - taken, 64 * 1024);
      kcp_.send(std::span<const std::uint8_t>(pending_.data() + taken, n));
      taken += n;
    }
    // One erase after the loop, so the remaining bytes are shifted once and not for each chunk.
    if (taken > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    if (writerWaiting && pending_.size() < options_.writeBufferLimit) writeWake_.cancel();

    const bool readerWaiting = readBytes_ == 0;
    std::vector<std::uint8_t> seg;
    // Checked before each segment, so readBytes_ may pass the limit by less than one segment. What
    // is left stays in KCP and takes up its receive window, which slows the peer.
    while (readBytes_ < options_.readBufferLimit && kcp_.receive(seg)) {
      readBytes_ += seg.size();
      inbox_.push_back(std::move(seg));
    }
    if (readerWaiting && readBytes_ > 0) readWake_.cancel();
    return taken > 0;
  }

  // New data goes out at once; if there is none, acknowledgements wait for the flush loop's next
  // round.
  void afterInput() {
    if (pump()) flushNow();
  }

  // The first pump lets fresh writes leave in this very flush; what the last one hands over goes
  // out with the next. This may close the session, so callers must check closed_ before they go
  // on.
  void flushNow() {
    pump();
    interval_ = kcp_.flush(nowMs());
    pump();  // a flush may have opened the window
    if (kcp_.deadLink())
      close(Error(fmt::format("kcp: no acknowledgement from {} after {} resends", endpointText(peer_),
                              options_.arq.deadLink)));
  }

  // The self parameter lives in the coroutine frame and keeps the session alive until the loops
  // return. With a shared socket there is no receive loop, as datagrams come in through deliver().
  static net::awaitable<void> drive(std::shared_ptr<Session> self) {
    if (self->ownsSocket_)
      co_await (self->receiveLoop() && self->flushLoop() && self->sendLoop());
    else
      co_await (self->flushLoop() && self->sendLoop());
  }

  net::awaitable<void> receiveLoop() {
    // One buffer serves each receive; deliver() finishes with the bytes before the next one
    // starts.
    std::vector<std::uint8_t> buf(kReadBufferSize);
    udp::endpoint from;
    while (!closed_) {
      auto [ec, n] = co_await socket_->async_receive_from(net::buffer(buf), from, noThrow);
      // closed_ is checked before ec, because close() makes the pending receive fail and that
      // error is no news.
      if (closed_) break;
      if (ec) {
        // A connection-refused report from an earlier send is not the end of the session.
        if (ec == net::error::connection_refused) continue;
        close(Error::from(ec).wrap("kcp: receive"));
        break;
      }
      if (from != peer_) continue;  // only the node may speak in this session
      deliver(std::span<const std::uint8_t>(buf.data(), n));
    }
  }

  net::awaitable<void> flushLoop() {
    while (!closed_) {
      // The first round runs at once, before any sleep, and sets interval_. Later rounds follow
      // the timer or a poke.
      flushNow();
      if (closed_) break;
      if (Clock::now() - lastHeard_ > options_.idleLimit) {
        close(Error(fmt::format("kcp: nothing from {} for {} s", endpointText(peer_),
                                std::chrono::duration_cast<std::chrono::seconds>(options_.idleLimit).count()),
                    net::error::timed_out));
        break;
      }
      flushTimer_.expires_after(std::chrono::milliseconds(interval_));
      co_await flushTimer_.async_wait(noThrow);
    }
  }

  net::awaitable<void> sendLoop() {
    for (;;) {
      while (!outbox_.empty() && !closed_) {
        // The front buffer must stay put while the send runs. New datagrams are only appended,
        // which leaves references to deque elements valid, and the front is removed after
        // completion.
        auto [ec, n] = co_await socket_->async_send_to(net::buffer(outbox_.front()), peer_, noThrow);
        if (closed_) break;
        // A full socket buffer or an unreachable port is loss, which KCP repairs; anything else
        // (no route, a closed socket) ends the session.
        if (ec && ec != net::error::would_block && ec != net::error::no_buffer_space &&
            ec != net::error::connection_refused) {
          close(Error::from(ec).wrap(fmt::format("kcp: send to {}", endpointText(peer_))));
          break;
        }
        // At most 64 buffers are kept, so a burst does not hold its memory for the rest of the
        // session.
        if (spare_.size() < 64) spare_.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
      }
      if (closed_) break;
      sendWake_.expires_at(Clock::time_point::max());
      co_await sendWake_.async_wait(noThrow);
    }
    // Datagrams still queued at close are dropped unsent.
    outbox_.clear();
  }

  net::any_io_executor strand_;
  std::shared_ptr<udp::socket> socket_;
  bool ownsSocket_;
  udp::endpoint peer_;
  SessionOptions options_;
  KcpControl kcp_;
  FecEncoder fec_;
  FecDecoder fecIn_;
  net::steady_timer flushTimer_;
  net::steady_timer sendWake_;
  net::steady_timer readWake_;
  net::steady_timer writeWake_;
  Clock::time_point lastHeard_;
  std::uint32_t interval_ = 10;
  bool closed_ = false;
  std::optional<Error> failure_;
  std::deque<std::vector<std::uint8_t>> outbox_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::deque<std::vector<std::uint8_t>> inbox_;
  // Bytes of the front segment already read; back to 0 whenever that segment is removed.
  std::size_t inboxOffset_ = 0;
  // The sizes in inbox_ added up, less inboxOffset_: two segments of 1318 with 100 bytes read make
  // 2536.
  std::size_t readBytes_ = 0;
  std::vector<std::uint8_t> pending_;
  SessionStats stats_;
};

std::unique_ptr<KCPConnection> KCPConnection::open(net::any_io_executor strand, udp::socket socket,
                                                   udp::endpoint peer, std::uint32_t conv, SessionOptions options) {
  // The session owns this socket, so it runs its own receive loop and closes the socket at the
  // end.
  auto s = std::make_shared<Session>(strand, std::make_shared<udp::socket>(std::move(socket)), true, peer, conv,
                                     options);
  s->start();
  return std::unique_ptr<KCPConnection>(new KCPConnection(std::move(s)));
}

std::shared_ptr<KCPConnection> KCPConnection::accept(net::any_io_executor strand, std::shared_ptr<udp::socket> socket,
                                                     udp::endpoint peer, std::uint32_t conv, SessionOptions options) {
  auto s = std::make_shared<Session>(strand, std::move(socket), false, peer, conv, options);
  s->start();
  return std::shared_ptr<KCPConnection>(new KCPConnection(std::move(s)));
}

// Without this the driver would keep the session alive after the handle is gone, until a failure
// or the idle limit ended it.
KCPConnection::~KCPConnection() { close(); }

net::any_io_executor KCPConnection::executor() { return session_->executor(); }
// At once on the strand; from anywhere else as soon as the strand runs it.
void KCPConnection::close() noexcept {
  // The lambda holds its own reference, because it may run after this connection is destroyed.
  net::dispatch(session_->executor(), [s = session_] { s->close(std::nullopt); });
}
std::string KCPConnection::localAddress() const { return session_->local(); }
std::string KCPConnection::remoteAddress() const { return endpointText(session_->peer()); }
void KCPConnection::deliver(std::span<const std::uint8_t> datagram) { session_->deliver(datagram); }
// These getters read the session directly, without a hop, so they belong on its strand.
bool KCPConnection::closed() const { return session_->closed(); }
std::uint32_t KCPConnection::conv() const { return session_->conv(); }
SessionStats KCPConnection::stats() const { return session_->stats(); }
std::size_t KCPConnection::liveSessions() { return gLiveSessions.load(); }

// The buffers belong to the driver's strand. A caller on it (the usual case: the dialling coroutine's
// own strand) goes straight in; any other hops over and back.
net::awaitable<Result<std::size_t>> KCPConnection::doReadSome(net::mutable_buffer buf) {
  auto s = session_;  // the connection may be closed and dropped while we wait
  if (co_await net::this_coro::executor == s->executor()) co_return co_await s->readSome(buf);
  co_return co_await net::co_spawn(s->executor(), s->readSome(buf), net::use_awaitable);
}

net::awaitable<Result<>> KCPConnection::doWrite(net::const_buffer buf) {
  auto s = session_;
  if (co_await net::this_coro::executor == s->executor()) co_return co_await s->write(buf);
  co_return co_await net::co_spawn(s->executor(), s->write(buf), net::use_awaitable);
}

namespace {

// Shared by the waiting dialler and the resolving coroutine, so a result that comes after the
// deadline still has a place to go.
struct Lookup {
  explicit Lookup(const net::any_io_executor& ex) : wake(ex) {}
  net::steady_timer wake;
  bool done = false;
  boost::system::error_code ec;
  std::optional<udp::endpoint> endpoint;
};

net::awaitable<void> runLookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  udp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, noThrow);
  lookup->ec = ec;
  // Only the first address is used; there is no fallback to the others.
  if (!ec && !results.empty()) lookup->endpoint = results.begin()->endpoint();
  // Set before the wake, since the waiter decides by this flag whether it timed out.
  lookup->done = true;
  lookup->wake.cancel();
}

// As the TCP dialer: a numeric address at once; a name through getaddrinfo, which cannot be
// interrupted, so at the deadline the lookup is left to finish on its own.
net::awaitable<Result<udp::endpoint>> resolveUdp(HostPort hp, Clock::time_point deadline) {
  boost::system::error_code ec;
  auto addr = net::ip::make_address(hp.host, ec);
  unsigned short port = 0;
  // The whole string must be a number that fits: 443x stops early and 70000 overflows. Either goes
  // to the resolver instead, as a service name would.
  auto [end, err] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (!ec && err == std::errc() && end == hp.port.data() + hp.port.size()) co_return udp::endpoint(addr, port);
  auto ex = co_await net::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->wake.expires_at(deadline);
  net::co_spawn(ex, runLookup(lookup, hp.host, hp.port), logEscaped{"kcp resolve"});
  // Ends at the deadline or when the lookup cancels it, and done tells which.
  co_await lookup->wake.async_wait(noThrow);
  if (!lookup->done) co_return Error::from(net::error::timed_out);
  if (lookup->ec) co_return Error::from(lookup->ec);
  if (!lookup->endpoint) co_return Error::from(net::error::host_not_found);
  co_return *lookup->endpoint;
}

}  // namespace

// The deadline bounds only the lookup; the steps after it do not wait for the network.
net::awaitable<Result<std::unique_ptr<Connection>>> KCPTransport::dial(std::string address,
                                                                        Clock::time_point deadline) {
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  auto peer = co_await resolveUdp(std::move(*hp), deadline);
  if (!peer) co_return peer.error().wrap(fmt::format("lookup {}", address));
  auto strand = connectionStrand(co_await net::this_coro::executor);
  udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(peer->protocol(), ec);
  // Port 0 lets the system choose a free port, in the peer's address family.
  if (!ec) socket.bind(udp::endpoint(peer->protocol(), 0), ec);
  if (!ec) {
    boost::system::error_code ignored;
    // A refused buffer size does not fail the dial: a smaller buffer only means more loss for KCP
    // to repair.
    socket.set_option(net::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(net::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  if (ec) co_return Error::from(ec).wrap(fmt::format("kcp: socket for {}", address));
  std::unique_ptr<Connection> conn = KCPConnection::open(strand, std::move(socket), *peer, randomConv(), options_);
  co_return std::move(conn);
}

}  // namespace tovan::transport::kcp
