/*
 * Turns one SOCKS5 request into a connection to the node that is ready for raw bytes.
 * handleConnect drives it: connectToServer takes a list from serverAddresses and dials the entries
 * in order with retries, then exchange runs performHandshake before sendTargetInfo, because the
 * target record is encrypted with the cipher the handshake yields. The connection, cipher and step
 * live in the coroutines, not in the session. The session holds the config, factory and log by
 * reference, so all three must outlive it.
 */
#include "client/tunnel_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/frame.hpp"
#include "client/wire_records.hpp"
#include "doh/doh_resolver.hpp"

namespace tovan::client {

namespace {

// The list as the log lines show it: "[a b c]".
std::string listText(const std::vector<std::string>& list) { return fmt::format("[{}]", fmt::join(list, " ")); }

}  // namespace

// The lambda keeps a reference to the resolver, so the resolver must outlive the session as well.
TunnelSession::TunnelSession(const config::ClientConfig& cfg, transport::Factory& factory, doh::Resolver& resolver,
                             logger::Logger& log, SessionTiming timing)
    : TunnelSession(
          cfg, factory,
          [&resolver](std::string address) { return resolver.ResolveAddrAll(std::move(address)); }, log,
          timing) {}

TunnelSession::TunnelSession(const config::ClientConfig& cfg, transport::Factory& factory, AddressResolver resolve,
                             logger::Logger& log, SessionTiming timing)
    : cfg_(cfg), factory_(factory), resolve_(std::move(resolve)), log_(log), timing_(timing) {}

net::awaitable<Result<ConnectionPtr>> TunnelSession::handleConnect(socks5::Request req) {
  auto conn = co_await connectToServer();
  if (!conn) co_return conn.error().wrap("连接服务器失败");

  // One deadline (one timer) for both steps; the step that failed names the failure.
  Step step = Step::kHandshake;
  // step lives in this coroutine's frame and exchange updates it by reference, so it still tells
  // how far things got after the deadline passes. The limit is shared: with the default 30 s, a
  // handshake of 25 s leaves 5 s for the target record.
  auto done = co_await withDeadline(exchange(**conn, std::move(req), step), Clock::now() + timing_.exchangeLimit);
  if (!done) {
    (*conn)->close();
    co_return done.error().wrap(step == Step::kHandshake ? "握手认证失败" : "发送目标信息失败");
  }
  co_return std::move(*conn);
}

net::awaitable<Result<>> TunnelSession::exchange(transport::Connection& conn, socks5::Request req, Step& step) {
  auto cipher = co_await performHandshake(conn);
  if (!cipher) co_return cipher.error();
  step = Step::kTarget;
  co_return co_await sendTargetInfo(conn, std::move(req), std::move(*cipher));
}

net::awaitable<Result<std::vector<std::string>>> TunnelSession::serverAddresses() {
  const std::string& addr = cfg_.ServerAddr;
  auto split = doh::ParseHostPort(addr);
  // An IP literal is dialled exactly as configured, port included. Text that ParseHostPort rejects
  // takes the resolver path, like a name.
  if (split && split->isIP) co_return std::vector<std::string>{addr};

  log_.debug("使用Cloudflare DoH解析域名: {}", split ? split->host : addr);
  auto list = co_await resolve_(addr);
  if (!list) {
    // The transport then resolves the name through the operating system.
    log_.error("DoH解析失败，尝试使用原始地址: {}", list.error());
    co_return std::vector<std::string>{addr};
  }
  // With an empty list the dial loop would not run once, and the caller would get a default Error
  // that names no cause.
  if (list->empty()) co_return Error(fmt::format("DoH解析没有得到任何地址: {}", addr));
  log_.debug("DoH解析成功: {} -> {} (共{}个IP)", addr, listText(*list), list->size());
  co_return std::move(*list);
}

net::awaitable<Result<ConnectionPtr>> TunnelSession::connectToServer() {
  transport::Transport* transport = factory_.get(cfg_.Protocol);
  // Checked before resolving, so an unknown protocol costs no lookup.
  if (!transport) co_return Error(fmt::format("不支持的传输协议: {}", cfg_.Protocol));

  auto addresses = co_await serverAddresses();
  if (!addresses) co_return addresses.error();

  constexpr int kAttempts = 3;
  Error last;
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& address = (*addresses)[i];
    log_.debug("尝试连接到服务器 [{}/{}]: {}", i + 1, addresses->size(), address);
    // The pause starts afresh for each address. By default the three attempts are separated by 2 s
    // and 3 s, and none follows the third, so the next address is tried at once.
    auto pause = timing_.firstPause;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      auto conn = co_await transport->dial(address, Clock::now() + timing_.attemptLimit);
      if (conn) {
        log_.debug("成功连接到服务器: {}", address);
        co_return std::move(*conn);
      }
      last = conn.error();
      if (attempt == kAttempts) {
        log_.debug("连接失败: {} - {}", address, last);
        break;
      }
      log_.warn("连接失败 {}，重试 {}/{}: {}", address, attempt, kAttempts - 1, last);
      co_await sleepFor(pause);
      pause += pause / 2;
    }
  }
  // Only the latest dial error is kept as the cause; with a single address it is returned without
  // the count.
  if (addresses->size() > 1) co_return last.wrap(fmt::format("连接到所有地址都失败了 (尝试了{}个)", addresses->size()));
  co_return last;
}

net::awaitable<Result<std::optional<crypto::Cipher>>> TunnelSession::performHandshake(transport::Connection& conn) {
  std::optional<crypto::Cipher> cipher;
  HandshakeRequest request{cfg_.Token, {}};
  if (encryptionOn()) {
    auto key = crypto::NewSessionKey();
    if (!key) co_return key.error().wrap("生成随机密钥失败");
    auto c = crypto::NewCipher(*key);
    if (!c) co_return c.error();
    cipher = std::move(*c);
    request.RandomKey = crypto::Base64Encode(*key);
  }

  auto payload = encodeHandshakeRequest(request);
  if (!payload) co_return payload.error();
  if (auto w = co_await sendDataWithLength(conn, *payload); !w) co_return w.error();

  auto reply = co_await receiveDataWithLength(conn);
  if (!reply) co_return reply.error();
  // Decrypting on a clone leaves cipher at position 0 for the target record. An empty reply goes
  // on to the decoder, which reports it.
  if (cipher && !reply->empty()) *reply = cipher->Clone().Decrypt(*reply);

  auto response = decodeHandshakeResponse(*reply);
  if (!response) co_return response.error();
  if (!response->Success) co_return Error(fmt::format("认证失败: {}", response->Message));
  // Empty when encryption is off; sendTargetInfo then sends its record as encoded.
  co_return cipher;
}

net::awaitable<Result<>> TunnelSession::sendTargetInfo(transport::Connection& conn, socks5::Request req,
                                                       std::optional<crypto::Cipher> cipher) {
  auto payload = encodeTargetInfo(targetInfoFor(req));
  if (!payload) co_return payload.error();
  // A clone: the record is transformed from position 0, as the handshake reply was.
  if (cipher && !payload->empty()) *payload = cipher->Clone().Encrypt(*payload);
  co_return co_await sendDataWithLength(conn, *payload);
}

}  // namespace tovan::client
