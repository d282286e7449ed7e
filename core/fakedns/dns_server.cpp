/*
 * Receives DNS queries over UDP and answers them from the fake address mappings. A single
 * coroutine handles one datagram at a time: it decodes the query, hands it to handleDNSRequest,
 * encodes the reply and sends it before receiving again. Start binds the socket and launches that
 * coroutine on a new strand; Stop closes the socket on the same strand, which is what ends the
 * loop. The coroutine shares ownership of both the socket and the FakeDNS, so it does not depend
 * on the DNSServer object staying alive.
 */
#include "fakedns/dns_server.hpp"

#include <future>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "fakedns/fake_dns.hpp"

namespace tovan::fakedns {
namespace {

using net::ip::udp;

constexpr std::size_t kUDPMessageSize = 4096;

// Mappings are looked up without the final dot, so "example.com." and "example.com" share one
// entry. At most one dot is removed, and "." becomes an empty string.
std::string withoutTrailingDot(const std::string& name) {
  if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
  return name;
}

void handleA(FakeDNS& f, DNSMessage& reply, const Question& q) {
  auto name = withoutTrailingDot(q.Name);
  if (auto ip = f.Allocate(name)) {
    // The record keeps q.Name with its dot, so its owner matches the question, while the mapping
    // uses the shortened name.
    reply.Answers.push_back(ARecord(q.Name, f.ttl(), *ip));
    f.log().debug("DNS响应: {} -> {}", name, ip->to_string());
  } else {
    f.log().warn("无法为域名 {} 分配IP", name);
    reply.Hdr.Rcode = kRcodeServerFailure;
  }
}

void handleAAAA(FakeDNS& f, DNSMessage& reply, const Question& q) {
  auto name = withoutTrailingDot(q.Name);
  // Without IPv6 the reply keeps RCODE 0 and has no answer. That tells the client the name exists
  // but has no AAAA record; a name error would deny the name altogether and could stop it from
  // using the A record.
  if (!f.SupportsIPv6()) {
    f.log().debug("IPv6未启用: {}", name);
    return;
  }
  if (auto ip = f.AllocateV6(name)) {
    reply.Answers.push_back(AAAARecord(q.Name, f.ttl(), *ip));
    f.log().debug("DNS响应(IPv6): {} -> {}", name, ip->to_string());
  } else {
    f.log().warn("无法为域名 {} 分配IPv6地址", name);
    reply.Hdr.Rcode = kRcodeServerFailure;
  }
}

void handlePTR(FakeDNS& f, DNSMessage& reply, const Question& q) {
  if (auto ip = extractIPFromPTR(q.Name)) {
    if (auto domain = f.GetDomain(ip::address(*ip))) {
      // The dot removed when the name was mapped is put back here. A name that PTRRecord cannot
      // write falls through to the same name error as an unmapped address.
      if (auto rr = PTRRecord(q.Name, f.ttl(), *domain + ".")) {
        reply.Answers.push_back(std::move(*rr));
        f.log().debug("PTR响应: {} -> {}", ip->to_string(), *domain);
        return;
      }
    }
  }
  reply.Hdr.Rcode = kRcodeNameError;
}

// Both pointers are taken by value, so they live in the coroutine frame and keep their objects
// until the loop returns.
net::awaitable<void> serve(std::shared_ptr<FakeDNS> f, std::shared_ptr<udp::socket> sock) {
  std::vector<std::uint8_t> buf(kUDPMessageSize);
  net::steady_timer pause(sock->get_executor());
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(net::buffer(buf), from, noThrow);
    // Closing the socket aborts a receive that is waiting. The is_open check covers a close that
    // came during a send or the pause, where the next receive fails with some other error.
    if (ec == net::error::operation_aborted || !sock->is_open()) co_return;
    if (ec) {
      f->log().error("DNS服务器错误: {}", ec.message());
      pause.expires_after(100ms);  // whatever it was, don't spin on it
      co_await pause.async_wait(noThrow);
      continue;
    }
    // Only the n bytes just received are decoded; the rest of the buffer may still hold an earlier
    // datagram.
    auto query = DecodeMessage(std::span(buf.data(), n));
    // Undecodable datagrams get nothing; neither do responses, so two servers can never be
    // made to answer each other in a loop.
    if (!query || query->Hdr.QR) continue;
    auto reply = handleDNSRequest(*f, *query);
    auto wire = EncodeMessage(reply);
    boost::system::error_code sent;
    if (wire) {
      auto [e, written] = co_await sock->async_send_to(net::buffer(*wire), from, noThrow);
      sent = e;
    }
    // Encoding and sending failures are counted alike and end only this exchange, not the loop.
    if (!wire || sent) {
      f->log().error("发送DNS响应失败: {}", wire ? sent.message() : wire.error().text());
      f->statistics().DNSErrors.fetch_add(1);
    } else {
      f->statistics().DNSResponses.fetch_add(1);
    }
  }
}

}  // namespace

std::optional<ip::address_v4> extractIPFromPTR(const std::string& name) {
  static constexpr std::string_view kSuffix = ".in-addr.arpa";
  std::string n = withoutTrailingDot(name);
  if (n.size() <= kSuffix.size() || n.compare(n.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  n.resize(n.size() - kSuffix.size());
  std::vector<std::string> labels;
  // Empty labels are kept: "4..2.1" still gives four labels, but the address built from them,
  // "1.2..4", does not parse.
  for (std::size_t start = 0;;) {
    auto dot = n.find('.', start);
    labels.push_back(n.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Shorter names, such as the zone "3.2.1.in-addr.arpa", stand for no single address.
  if (labels.size() != 4) return std::nullopt;
  boost::system::error_code ec;
  auto ip = ip::make_address_v4(fmt::format("{}.{}.{}.{}", labels[3], labels[2], labels[1], labels[0]), ec);
  if (ec) return std::nullopt;
  return ip;
}

DNSMessage handleDNSRequest(FakeDNS& f, const DNSMessage& query) {
  f.statistics().DNSQueries.fetch_add(1);
  DNSMessage reply = NewReply(query);
  for (const auto& q : query.Questions) {
    f.log().debug("DNS查询: {} ({})", q.Name, TypeName(q.Type));
    switch (q.Type) {
      case kTypeA: handleA(f, reply, q); break;
      case kTypePTR: handlePTR(f, reply, q); break;
      case kTypeAAAA: handleAAAA(f, reply, q); break;
      // Any other type: the name may well exist, so NOERROR with no answer rather than NXDOMAIN.
      default: break;
    }
  }
  return reply;
}

// Never waits: a server still running is ended by its executor's end.
DNSServer::~DNSServer() = default;

Result<> DNSServer::Start(net::any_io_executor ex, const std::string& address) {
  // The last colon separates the port, so "::1:53" splits into "::1" and 53.
  auto colon = address.rfind(':');
  boost::system::error_code ec;
  udp::endpoint ep;
  if (colon == std::string::npos) {
    ec = net::error::invalid_argument;
  } else {
    auto host = address.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ip = ip::make_address(host, ec);
    int port = -1;
    try {
      std::size_t used = 0;
      port = std::stoi(address.substr(colon + 1), &used);
      // stoi stops at the first character that is no digit: for "53x" it uses two of three, and
      // the port is refused. An empty or huge number throws and leaves port at -1.
      if (used != address.size() - colon - 1) port = -1;
    } catch (const std::exception&) {
    }
    if (!ec && (port < 0 || port > 65535)) ec = net::error::invalid_argument;
    if (!ec) ep = udp::endpoint(ip, static_cast<std::uint16_t>(port));
  }
  // ec is captured by reference, so each call reports the error of the step that has just failed.
  auto fail = [&](const char* step) { return Error::from(ec).wrap(step).wrap(fmt::format("listen udp {}", address)); };
  if (ec) return fail("address");
  // No SO_REUSEPORT: a second server on the same port would take a share of the queries and
  // answer them from mappings of its own.
  auto sock = std::make_shared<udp::socket>(net::make_strand(ex));
  if (sock->open(ep.protocol(), ec); ec) return fail("socket");
  if (sock->bind(ep, ec); ec) return fail("bind");
  // Asking for port 0 lets the system choose one, so the real number is read back from the bound
  // socket.
  port_ = sock->local_endpoint(ec).port();
  socket_ = sock;
  // shared_from_this requires the FakeDNS to be owned by a shared_ptr already; otherwise it
  // throws.
  net::co_spawn(sock->get_executor(), serve(fakeDNS_.shared_from_this(), sock), logEscaped{"DNSServer"});
  fakeDNS_.log().info("DNS服务器启动: {}", address);
  return {};
}

Result<> DNSServer::Stop() {
  // Emptying socket_ first makes a repeated Stop return success without doing anything.
  auto sock = std::exchange(socket_, nullptr);
  if (!sock) return {};
  auto closeIt = [sock] {
    boost::system::error_code ec;
    sock->close(ec);
    return ec;
  };
  boost::system::error_code ec;
  auto strand = sock->get_executor().target<net::strand<net::any_io_executor>>();
  // On the strand itself, waiting for a posted handler would block the very strand that has to run
  // it, so the close is done directly.
  if (strand && strand->running_in_this_thread()) {
    ec = closeIt();
  } else {
    std::promise<boost::system::error_code> closed;
    // closed can be captured by reference because this function waits on its future before
    // returning.
    net::post(sock->get_executor(), [&closed, closeIt] { closed.set_value(closeIt()); });
    ec = closed.get_future().get();
  }
  if (ec) {
    // After a failed close the socket is put back, so Stop can be called again.
    socket_ = sock;
    return Error::from(ec).wrap("停止DNS服务器失败");
  }
  return {};
}

}  // namespace tovan::fakedns
