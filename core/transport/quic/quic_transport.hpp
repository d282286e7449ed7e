#pragma once
// "quic": one QUIC connection (TLS 1.3, the embedded node certificate as the only root, the fixed
// server name) and one bidirectional stream on it, presented as a byte stream.
#include <memory>
#include <string>

#include "transport/quic/quic_session.hpp"
#include "transport/transport.hpp"

namespace tovan::transport::quic {

class QUICTransport : public Transport {
 public:
  QUICTransport() = default;
  // Shorter limits, for tests only; the core always uses the defaults.
  explicit QUICTransport(Options options) : options_(options) {}

  // The handshake and the stream's opening both happen before the deadline (at most 30 s).
  net::awaitable<Result<std::unique_ptr<Connection>>> dial(std::string address, Clock::time_point deadline) override;
  std::string protocol() const override { return "quic"; }

 private:
  Options options_;
};

}  // namespace tovan::transport::quic
