#pragma once
// One tunnelled connection per SOCKS5 request: dial the node, present the token, name the target.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/socks5/request.hpp"
#include "config/config.hpp"
#include "crypto/cipher.hpp"
#include "logger/logger.hpp"
#include "transport/transport.hpp"

namespace tovan::doh {
class Resolver;
}

namespace tovan::client {

using ConnectionPtr = std::unique_ptr<transport::Connection>;

// The node's host and port to dialable "ip:port" texts, IPv4 first.
using AddressResolver = std::function<net::awaitable<Result<std::vector<std::string>>>(std::string)>;

struct SessionTiming {
  Clock::duration attemptLimit = 30s;  // one Dial
  Clock::duration firstPause = 2s;     // after a failed attempt; grows by half after each use
  Clock::duration exchangeLimit = 30s;  // handshake and target record together: a silent node
                                        // must not hold a SOCKS5 client for ever
};

class TunnelSession {
 public:
  TunnelSession(const config::ClientConfig& cfg, transport::Factory& factory, doh::Resolver& resolver,
                logger::Logger& log, SessionTiming timing = {});
  TunnelSession(const config::ClientConfig& cfg, transport::Factory& factory, AddressResolver resolve,
                logger::Logger& log, SessionTiming timing = {});

  // On success the connection has done the handshake and sent the target record and is ready for
  // raw bytes; on failure no connection stays open.
  net::awaitable<Result<ConnectionPtr>> handleConnect(socks5::Request req);

  // The cipher is on when encryption is configured, except over QUIC, which has TLS of its own.
  bool encryptionOn() const { return cfg_.Encrypt && cfg_.Protocol != "quic"; }

  // Steps of handleConnect, exposed for tests.
  net::awaitable<Result<ConnectionPtr>> connectToServer();
  net::awaitable<Result<std::optional<crypto::Cipher>>> performHandshake(transport::Connection& conn);
  net::awaitable<Result<>> sendTargetInfo(transport::Connection& conn, socks5::Request req,
                                          std::optional<crypto::Cipher> cipher);

 private:
  enum class Step { kHandshake, kTarget };
  // The handshake, then the target record; step says which is under way.
  net::awaitable<Result<>> exchange(transport::Connection& conn, socks5::Request req, Step& step);
  net::awaitable<Result<std::vector<std::string>>> serverAddresses();

  const config::ClientConfig& cfg_;
  transport::Factory& factory_;
  AddressResolver resolve_;
  logger::Logger& log_;
  SessionTiming timing_;
};

}  // namespace tovan::client
