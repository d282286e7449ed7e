#pragma once
// The running core: owns the logger, router, transport registry, resolver and SOCKS5 listener.
#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/placement.hpp"
#include "client/socks5/socks5_handler.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "transport/transport.hpp"

namespace tovan::routing { class Router; }
namespace tovan::doh { class Resolver; }
namespace tovan::fakedns { class FakeDNS; }

namespace tovan::client {

class TunnelSession;

class Client {
 public:
  explicit Client(config::Config config);  // never fails
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fake DNS, transports, the SOCKS5 listener and its accept loop. Each executor of `workers`
  // must be run by one thread alone (WorkerPool's are): the listener runs on the first, each
  // accepted connection goes to the least loaded (see ConnectionPlacer) and stays there for its
  // whole life, with no strand.
  Result<> Start(std::vector<net::any_io_executor> workers);
  // Closes the listener; connections already accepted are left alone. Call with `ex` running.
  Result<> Stop();

  logger::Logger& logger() { return logger_; }
  // The listener's port while running (the configured one may be 0).
  std::uint16_t boundPort() const { return boundPort_; }

 private:
  void registerTransports();
  Result<> start();
  Result<> startSocks5Server();
  net::awaitable<void> acceptConnections(std::shared_ptr<net::ip::tcp::acceptor> listener,
                                         std::shared_ptr<ConnectionPlacer> placer,
                                         std::shared_ptr<std::atomic<bool>> stopped);
  net::awaitable<void> serveConnection(net::ip::tcp::socket socket, ConnectionPlacer::Lease lease);
  net::awaitable<Result<socks5::ConnectionPtr>> handleConnect(transport::Connection& client, socks5::Request req);

  config::Config config_;
  logger::Logger logger_;
  transport::Factory factory_;
  std::unique_ptr<routing::Router> router_;
  std::unique_ptr<doh::Resolver> dohResolver_;
  std::shared_ptr<fakedns::FakeDNS> fakeDNS_;  // shared with the SOCKS5 handler
  std::unique_ptr<TunnelSession> tunnel_;
  std::unique_ptr<socks5::Handler> handler_;
  // The workers; the first also runs the listener and Fake DNS.
  std::shared_ptr<ConnectionPlacer> placer_;
  std::shared_ptr<net::ip::tcp::acceptor> socks5Listener_;
  std::shared_ptr<std::atomic<bool>> stopChan_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t boundPort_ = 0;
};

}  // namespace tovan::client
