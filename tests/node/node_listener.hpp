#pragma once
// How the node takes connections: one listener per transport, each handing over a byte stream
// once the transport's own handshake is done. The stream transports share a TCP acceptor; the
// UDP ones (kcp, quic) bring listeners of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "transport/connection.hpp"

namespace tovan::testnode {

using ConnectionPtr = std::shared_ptr<transport::Connection>;
using ViolationSink = std::function<void(std::string)>;
using ServeFn = std::function<net::awaitable<void>(ConnectionPtr)>;

// Message-based transports report how the client cut its writes, so the node can check that a
// frame's header and payload each came as a message of their own.
class MessageView {
 public:
  virtual ~MessageView() = default;
  virtual std::uint64_t messagesStarted() const = 0;
  virtual bool atMessageEnd() const = 0;
};

struct ListenerOptions {
  std::string protocol;  // "tcp", "ws", "h2c"
  std::string path;      // ws and h2c request target
  std::string h2cEarlyBytes;  // sent in the same write as the 101
  int h2cStatus = 101;        // anything else refuses the upgrade
  std::string certFile;       // quic: the certificate the node presents, PEM
  std::string keyFile;        // quic: its private key, PEM
  // Stream transports; each run by one thread alone (WorkerPool's are), so a connection on one
  // takes no strand. Empty: a strand of the listener's executor for each connection.
  std::vector<net::any_io_executor> connectionExecutors;
};

// "127.0.0.1:0", "[::1]:8443": the address and port a listener binds.
Result<std::pair<net::ip::address, std::uint16_t>> parseListenAddress(const std::string& address);
// Opens and binds a UDP socket on such an address; the bound port.
Result<std::uint16_t> bindUdp(net::ip::udp::socket& socket, const std::string& address);

class NodeListener : public std::enable_shared_from_this<NodeListener> {
 public:
  virtual ~NodeListener() = default;
  // address: "127.0.0.1:0" and the like; the bound port.
  virtual Result<std::uint16_t> listen(const std::string& address) = 0;
  // Accepts until close(); serve runs in a coroutine of its own per connection. The loop keeps
  // the listener alive, so the owner may drop it after close().
  virtual net::awaitable<void> run(ServeFn serve) = 0;
  virtual void close() = 0;
};

// nullptr for a protocol the node does not speak.
std::shared_ptr<NodeListener> makeQuicListener(net::any_io_executor ex, ListenerOptions options);
std::shared_ptr<NodeListener> makeListener(net::any_io_executor ex, ListenerOptions options, ViolationSink violation);

}  // namespace tovan::testnode
