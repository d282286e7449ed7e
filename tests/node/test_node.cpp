/*
 * Serves the node's end of the tunnel: one coroutine per accepted connection takes it through
 * handshake, target record and then a TCP or UDP relay kept to loopback. `start` builds the
 * listener, which hands each connection to `serve`; `serve` runs `exchange` under a deadline and
 * picks `relayConnect` or `relayUdp` by the target's command. Handshake, target and UDP frames
 * come in through `readFrame`, and a broken wire rule is recorded, then returned as an error that
 * unwinds to the close in `serve`. Counters, session records and live connections sit in one
 * shared `State` behind a mutex, because sessions may run on other threads than the one that reads
 * them.
 */
#include "node/test_node.hpp"

#include <array>
#include <mutex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "client/frame.hpp"
#include "crypto/cipher.hpp"
#include "node/record_reader.hpp"
#include "transport/io.hpp"
#include "transport/tcp_stream.hpp"

namespace tovan::testnode {

using net::ip::tcp;
using net::ip::udp;

// Each session's coroutine holds this by shared_ptr, so it outlives the TestNode while sessions
// unwind. `options` is filled in the constructor, before any session exists, and read without the
// lock; the fields declared after `mu` are touched only under it.
struct TestNode::State {
  NodeOptions options;
  mutable std::mutex mu;
  std::vector<std::string> violations;
  std::vector<SessionRecord> sessions;
  std::size_t refused = 0;
  std::set<ConnectionPtr> live;

  void violation(const std::string& what) {
    fmt::print(stderr, "test node: PROTOCOL VIOLATION: {}\n", what);
    {
      std::lock_guard lock(mu);
      violations.push_back(what);
    }
    // Called after the lock is released: the mutex is not recursive, so a callback that asks for
    // `violationCount()` would otherwise deadlock. It already sees this violation counted.
    if (options.onViolation) options.onViolation(what);
  }
};

namespace {

using StatePtr = std::shared_ptr<TestNode::State>;

// One limit for the whole of `exchange`, so a client that connects and stays silent does not hold
// its connection for ever.
constexpr auto kExchangeLimit = 30s;
constexpr auto kDialLimit = 10s;
constexpr std::size_t kRelayChunk = 64 * 1024;  // below the client's 512 KiB WebSocket message limit
constexpr std::size_t kMaxUdpPacket = 65535 + 262;
constexpr auto kUpstreamQuiet = 300ms;

// A frame read with the node's checks: the size limit, and over a message transport the header
// and the payload each as a message of its own.
net::awaitable<Result<Bytes>> readFrame(const StatePtr& st, transport::Connection& conn, const char* what) {
  // Null over a byte stream, where message boundaries do not exist and the checks below are
  // skipped.
  auto* mv = dynamic_cast<MessageView*>(&conn);
  // Messages are counted from here. With 4 started before this frame, the header must be number 5
  // and the payload number 6. A header cut in two takes the count to 6 too early; a header merged
  // with its payload leaves the reader short of the message's end.
  const std::uint64_t m0 = mv ? mv->messagesStarted() : 0;
  std::array<std::uint8_t, 4> header;
  // A failed read is an error but no violation: a client may hang up.
  if (auto r = co_await transport::readFull(conn, net::buffer(header)); !r) co_return r.error().wrap(what);
  if (mv && (mv->messagesStarted() != m0 + 1 || !mv->atMessageEnd())) {
    st->violation(fmt::format("{}: the frame header is not a 4-byte message of its own", what));
    co_return Error("violation");
  }
  // Big-endian: 00 01 00 02 is 65538. The bytes are widened to unsigned first, since a promoted
  // `int` would overflow when a byte of 0x80 or more is shifted by 24.
  const std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                          std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
  // Checked before the payload is allocated, as four bytes can announce almost 4 GiB.
  if (n > client::kMaxFrameSize) {
    st->violation(fmt::format("{}: frame of {} bytes, above the 1 MiB limit", what, n));
    co_return Error("violation");
  }
  Bytes payload(n);
  if (auto r = co_await transport::readFull(conn, net::buffer(payload)); !r) co_return r.error().wrap(what);
  // An empty payload leaves nothing to read, so no second message is asked for.
  if (mv && n > 0 && (mv->messagesStarted() != m0 + 2 || !mv->atMessageEnd())) {
    st->violation(fmt::format("{}: the {}-byte payload is not a message of its own", what, n));
    co_return Error("violation");
  }
  co_return payload;
}

// Puts the 4-byte big-endian length in front: 300 bytes begin with 00 00 01 2c. `start` needs the
// frame as bytes, because the early reply leaves with the 101 and not through a connection.
Bytes framed(const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Handshake and target record; the record of the session once both passed.
net::awaitable<Result<SessionRecord>> exchange(StatePtr st, transport::Connection& conn) {
  const NodeOptions& opt = st->options;
  auto request = co_await readFrame(st, conn, "handshake request");
  if (!request) co_return request.error();
  auto seen = readHandshakeRequest(*request);
  if (!seen) {
    st->violation(seen.error().wrap("handshake request").text());
    co_return seen.error();
  }
  SessionRecord rec;
  rec.encrypted = seen->key.has_value();
  // A wrong token does not end the session yet: the refusal has to be sent first, encrypted if the
  // client gave a key.
  rec.accepted = seen->token == opt.token;
  // Never used directly: the reply and the target record each go through a clone of their own, and
  // the client has to do the same.
  std::optional<crypto::Cipher> cipher;
  if (seen->key) {
    auto c = crypto::NewCipher(*seen->key);
    if (!c) co_return c.error();
    cipher = std::move(*c);
  }

  const bool repliedEarly = opt.protocol == "h2c" && opt.h2cEarlyReply;
  // The early reply was built in `start`, before any key was known, so it cannot be encrypted.
  if (repliedEarly && rec.encrypted) {
    st->violation("h2cEarlyReply is for sessions without the cipher, but the client sent random_key");
    co_return Error("violation");
  }
  if (!repliedEarly) {
    Bytes reply = encodeHandshakeResponse(rec.accepted, rec.accepted ? "" : opt.refuseMessage);
    if (cipher) reply = cipher->Clone().Encrypt(reply);
    if (auto w = co_await client::sendDataWithLength(conn, reply); !w) co_return w.error().wrap("handshake reply");
  }
  if (!rec.accepted) {
    // Let the reply reach the client before the connection goes.
    co_await conn.shutdownSend();
    co_return Error("token refused");
  }

  auto target = co_await readFrame(st, conn, "target record");
  if (!target) co_return target.error();
  if (cipher && !target->empty()) *target = cipher->Clone().Decrypt(*target);
  auto info = readTargetInfo(*target);
  if (!info) {
    st->violation(info.error().wrap("target record").text());
    co_return info.error();
  }
  rec.target = std::move(*info);
  {
    // Reached only with an accepted token and a well-formed target. The record is stored before
    // the relay starts, so a session whose destination is then refused is listed too.
    std::lock_guard lock(st->mu);
    st->sessions.push_back(rec);
  }
  co_return rec;
}

// Loopback only: the node must never become an open relay.
std::optional<net::ip::address> loopbackDestination(const std::string& address) {
  if (address == "localhost") return net::ip::make_address_v4("127.0.0.1");
  boost::system::error_code ec;
  auto ip = net::ip::make_address(address, ec);
  if (ec || !ip.is_loopback()) return std::nullopt;
  return ip;
}

// What the two directions of one relay share; both run on the connection's strand.
struct RelayActivity {
  // Starts at the relay's start, so a client that sends nothing counts as quiet 300 ms later.
  Clock::time_point lastUp = Clock::now();
  bool upDone = false;
};

// A message transport (WebSocket) has no half-close: its close frame ends both directions and
// drops what the client still sends. So the destination's end is passed on only once the
// client's side has ended or gone quiet, lest bytes still on their way up be lost.
net::awaitable<void> untilUpstreamQuiet(const RelayActivity& act) {
  net::steady_timer timer(co_await net::this_coro::executor);
  // `lastUp` may move while the timer sleeps, so it is read again after each wake. Bytes at 0 ms
  // set the timer to 300; more bytes at 200 make it sleep on until 500. `upDone` is noticed at the
  // next wake too.
  while (!act.upDone) {
    auto due = act.lastUp + kUpstreamQuiet;
    if (due <= Clock::now()) break;
    timer.expires_at(due);
    co_await timer.async_wait(noThrow);
  }
}

// Copies until `from` ends and returns the byte count. An end of stream is passed on as a
// half-close, so the other direction can go on; other errors are returned with both connections
// still open, for `pipeOrClose` to deal with.
net::awaitable<Result<std::uint64_t>> pipe(transport::Connection& from, transport::Connection& to,
                                           RelayActivity& act, bool up) {
  // Not zeroed: clearing 64 KiB per direction sat on every connection's first byte.
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kRelayChunk]);
  for (std::uint64_t total = 0;;) {
    auto n = co_await from.readSome(net::buffer(buf.get(), kRelayChunk));
    if (up) act.lastUp = Clock::now();
    if (!n && n.error().is(net::error::eof)) {
      if (up) act.upDone = true;
      if (!up && dynamic_cast<MessageView*>(&to)) co_await untilUpstreamQuiet(act);
      co_await to.shutdownSend();
      co_return total;
    }
    if (!n) co_return n.error().wrap("read");
    if (auto w = co_await to.write(net::buffer(buf.get(), *n)); !w) co_return w.error().wrap("write");
    total += *n;
  }
}

net::awaitable<Result<std::uint64_t>> pipeOrClose(transport::Connection& from, transport::Connection& to,
                                                  RelayActivity& act, bool up) {
  auto r = co_await pipe(from, to, act, up);
  // A failed Result is an ordinary return value to `&&`, which goes on waiting for the other
  // direction. Closing both ends makes that direction's pending read or write fail, so the relay
  // can finish. `upDone` also releases a wait in `untilUpstreamQuiet`.
  if (!r) {
    if (up) act.upDone = true;
    from.close();
    to.close();
  }
  co_return r;
}

net::awaitable<void> relayConnect(StatePtr st, ConnectionPtr conn, client::TargetInfo target) {
  auto ip = loopbackDestination(target.Address);
  // The client gets no reply to a refusal; it just sees `serve` close the connection.
  if (!ip) {
    fmt::print(stderr, "test node: refusing non-loopback destination {}:{}\n", target.Address, target.Port);
    std::lock_guard lock(st->mu);
    ++st->refused;
    co_return;
  }
  tcp::socket sock(co_await net::this_coro::executor);
  boost::system::error_code opened;
  // A failure here needs no branch: `async_connect` opens a closed socket itself and reports the
  // error through `dial`.
  sock.open(ip->is_v4() ? tcp::v4() : tcp::v6(), opened);
  if (!opened) sock.non_blocking(true, opened);  // the stream below then needs no switch of its own
  auto dial = [](tcp::socket& s, tcp::endpoint ep) -> net::awaitable<Result<>> {
    auto [ec] = co_await s.async_connect(ep, noThrow);
    if (ec) co_return Error::from(ec);
    co_return Result<>{};
  };
  if (auto c = co_await withDeadline(dial(sock, {*ip, target.Port}), Clock::now() + kDialLimit); !c) {
    fmt::print(stderr, "test node: dial {}:{}: {}\n", target.Address, target.Port, c.error());
    co_return;
  }
  sock.set_option(tcp::no_delay(true));
  transport::TcpStream dest(std::move(sock));
  RelayActivity act;
  // Both directions hold references to `dest` and `act` in this coroutine's frame. That works
  // because `&&` resumes only once both are done.
  co_await (pipeOrClose(*conn, dest, act, true) && pipeOrClose(dest, *conn, act, false));
  dest.close();
}

// UDP-over-TCP packet: type 1, fragment, ATYP, address, port, payload.
struct UdpPacket {
  std::uint8_t fragment = 0;
  udp::endpoint endpoint;
  std::string host;
  std::span<const std::uint8_t> data;
};

Result<UdpPacket> parseUdpPacket(std::span<const std::uint8_t> p) {
  if (p.size() < 4) return Error("udp packet shorter than 4 bytes");
  if (p[0] != 1) return Error(fmt::format("udp packet type {}", p[0]));
  if (p[1] != 0) return Error(fmt::format("udp packet fragment {} from the client", p[1]));
  UdpPacket u;
  std::size_t at = 3;
  net::ip::address ip;
  if (p[2] == 1) {
    // The extra 2 here and in the other branches covers the port, which is read after them without
    // a check of its own.
    if (p.size() < at + 4 + 2) return Error("udp packet truncated");
    net::ip::address_v4::bytes_type b;
    std::copy_n(p.begin() + at, 4, b.begin());
    ip = net::ip::address_v4(b);
    at += 4;
  } else if (p[2] == 4) {
    if (p.size() < at + 16 + 2) return Error("udp packet truncated");
    net::ip::address_v6::bytes_type b;
    std::copy_n(p.begin() + at, 16, b.begin());
    ip = net::ip::address_v6(b);
    at += 16;
  } else if (p[2] == 3) {
    // The name's length byte is p[3], in range thanks to the 4-byte minimum above.
    std::size_t n = p[at];
    if (p.size() < at + 1 + n + 2) return Error("udp packet truncated");
    u.host.assign(reinterpret_cast<const char*>(p.data() + at + 1), n);
    at += 1 + n;
  } else {
    return Error(fmt::format("udp packet ATYP {}", p[2]));
  }
  std::uint16_t port = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
  at += 2;
  if (p[2] != 3) u.host = ip.to_string();
  u.endpoint = udp::endpoint(ip, port);
  u.data = p.subspan(at);
  return u;
}

Bytes encodeUdpPacket(const udp::endpoint& from, std::span<const std::uint8_t> data) {
  Bytes out = {1, 0};
  auto ip = from.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    out.push_back(1);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(from.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(from.port()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// This coroutine ends the whole UDP session: it stops when the client's side fails or breaks a
// rule, and closing the sockets then ends both `udpDown` loops.
net::awaitable<void> udpUp(StatePtr st, ConnectionPtr conn, udp::socket& v4, udp::socket& v6) {
  for (;;) {
    auto frame = co_await readFrame(st, *conn, "udp packet");
    if (!frame) break;
    if (frame->size() > kMaxUdpPacket) {
      st->violation(fmt::format("udp packet of {} bytes", frame->size()));
      break;
    }
    auto pkt = parseUdpPacket(*frame);
    if (!pkt) {
      st->violation(pkt.error().text());
      break;
    }
    auto ip = loopbackDestination(pkt->host);
    if (!ip) {
      fmt::print(stderr, "test node: dropping a datagram to non-loopback {}\n", pkt->host);
      std::lock_guard lock(st->mu);
      ++st->refused;
      // Only this datagram is dropped; the session goes on.
      continue;
    }
    udp::endpoint dest(*ip, pkt->endpoint.port());
    auto& sock = ip->is_v4() ? v4 : v6;
    // The send result is ignored, as a datagram may get lost anyway. `frame` stays alive across
    // the wait, and `pkt->data` points into it.
    co_await sock.async_send_to(net::buffer(pkt->data.data(), pkt->data.size()), dest, noThrow);
  }
  conn->close();
  boost::system::error_code ec;
  v4.close(ec);
  v6.close(ec);
}

net::awaitable<void> udpDown(ConnectionPtr conn, udp::socket& sock) {
  // Large enough for any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(net::buffer(buf), from, noThrow);
    if (ec) co_return;
    auto pkt = encodeUdpPacket(from, std::span(buf.data(), n));
    if (auto w = co_await client::sendDataWithLength(*conn, pkt); !w) {
      // Makes the pending read in `udpUp` fail, and that one closes the sockets.
      conn->close();
      co_return;
    }
  }
}

// The target record's address plays no part here: each packet names its own destination.
net::awaitable<void> relayUdp(StatePtr st, ConnectionPtr conn) {
  auto ex = co_await net::this_coro::executor;
  udp::socket v4(ex), v6(ex);
  boost::system::error_code ec;
  v4.open(udp::v4(), ec);
  if (!ec) v4.bind(udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) {
    fmt::print(stderr, "test node: udp socket: {}\n", ec.message());
    co_return;
  }
  // Unlike IPv4, a failure here is tolerated, so the relay still works for IPv4 on a host without
  // IPv6.
  v6.open(udp::v6(), ec);
  if (!ec) v6.bind(udp::endpoint(net::ip::address_v6::loopback(), 0), ec);
  co_await (udpUp(st, conn, v4, v6) && udpDown(conn, v4) && udpDown(conn, v6));
}

net::awaitable<void> serve(StatePtr st, ConnectionPtr conn) {
  {
    std::lock_guard lock(st->mu);
    // Entered before the handshake, so `stop` can also close a connection that is still in it.
    st->live.insert(conn);
  }
  auto rec = co_await withDeadline(exchange(st, *conn), Clock::now() + kExchangeLimit);
  if (rec) {
    if (rec->target.Command == 1) {
      co_await relayConnect(st, conn, rec->target);
    } else {
      co_await relayUdp(st, conn);
    }
  }
  conn->close();
  std::lock_guard lock(st->mu);
  // Finds nothing to erase if `stop` has emptied the set meanwhile.
  st->live.erase(conn);
}

}  // namespace

TestNode::TestNode(net::any_io_executor ex, NodeOptions options) : ex_(std::move(ex)), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

TestNode::~TestNode() { stop(); }

Result<std::uint16_t> TestNode::start(const std::string& listenAddress) {
  const NodeOptions& opt = state_->options;
  ListenerOptions lo{opt.protocol, opt.path, opt.h2cEarlyBytes, opt.h2cStatus};
  lo.certFile = opt.certFile;
  lo.keyFile = opt.keyFile;
  lo.connectionExecutors = opt.connectionExecutors;
  if (opt.protocol == "h2c" && opt.h2cEarlyReply) {
    auto reply = framed(encodeHandshakeResponse(true, ""));
    // Goes after any early bytes the options already ask for.
    lo.h2cEarlyBytes.append(reply.begin(), reply.end());
  }
  // The listener's callback must not keep the state alive; a report that comes after the state is
  // gone is dropped.
  std::weak_ptr<State> weak = state_;
  listener_ = makeListener(ex_, lo, [weak](std::string what) {
    if (auto st = weak.lock()) st->violation(what);
  });
  if (!listener_) return Error(fmt::format("the test node does not speak \"{}\"", opt.protocol));
  auto port = listener_->listen(listenAddress);
  if (!port) return port.error();
  port_ = *port;
  // The last colon is the one before the port: "[::1]:0" gives the host "[::1]".
  if (auto colon = listenAddress.rfind(':'); colon != std::string::npos) host_ = listenAddress.substr(0, colon);

  StatePtr st = state_;
  ServeFn serveFn = [st](ConnectionPtr conn) { return serve(st, std::move(conn)); };
  net::co_spawn(ex_, listener_->run(std::move(serveFn)), logEscaped("test node accept loop"));
  return port_;
}

// Also run by the destructor. `listener_` is null if `start` was never called, and a second run
// finds no live connections left.
void TestNode::stop() {
  if (listener_) listener_->close();
  // Taken out, not copied: each connection is then held only on its own executor, so the contexts
  // it may be spread over can end in any order.
  std::set<ConnectionPtr> live;
  {
    std::lock_guard lock(state_->mu);
    live.swap(state_->live);
  }
  // Posted, not called here, since a connection may only be touched on its own executor. The
  // lambda keeps it alive until then.
  for (auto& c : live) net::post(c->executor(), [c] { c->close(); });
}

std::string TestNode::address() const { return fmt::format("{}:{}", host_, port_); }

std::size_t TestNode::violationCount() const {
  std::lock_guard lock(state_->mu);
  return state_->violations.size();
}

// Returns a copy taken under the lock, so later violations do not change it.
std::vector<std::string> TestNode::violations() const {
  std::lock_guard lock(state_->mu);
  return state_->violations;
}

std::vector<SessionRecord> TestNode::sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

std::size_t TestNode::refusedDestinations() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

}  // namespace tovan::testnode
