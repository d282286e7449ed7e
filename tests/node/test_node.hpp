#pragma once
// Our own server side of the tunnel wire protocol, for tests and benchmarks: takes the client's
// transport connection on loopback, checks everything the client sends against the exact wire
// forms, answers the handshake and relays CONNECT and UDP ASSOCIATE to loopback destinations.
// Every deviation is logged loudly, counted, and ends that connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/wire_records.hpp"
#include "node/node_listener.hpp"

namespace tovan::testnode {

struct NodeOptions {
  std::string protocol = "tcp";  // tcp, ws, h2c, quic
  std::string token;             // the one token accepted
  std::string path;              // ws and h2c; default "/api/v1/rpc/message", as the core's ws_path
  std::string refuseMessage = "invalid token";
  int h2cStatus = 101;           // h2c: any other status refuses the upgrade
  std::string h2cEarlyBytes;     // h2c: raw bytes in the same write as the 101
  // h2c, cipher off only: the success reply goes out with the 101, before the request is read.
  bool h2cEarlyReply = false;
  std::string certFile, keyFile;  // quic: the certificate presented and its key, PEM files
  // tcp, ws, h2c: each accepted connection is placed on the least loaded of these for its whole
  // life, as the core places its own. Each must be run by one thread alone (WorkerPool's are): a
  // connection there takes no strand. Empty: on a strand of the node's executor.
  std::vector<net::any_io_executor> connectionExecutors;
  // Called on each violation (after it is counted), from the connection's strand.
  std::function<void(const std::string&)> onViolation;
};

// What one session presented, for tests to assert on.
struct SessionRecord {
  bool encrypted = false;
  bool accepted = false;
  client::TargetInfo target;
};

class TestNode {
 public:
  TestNode(net::any_io_executor ex, NodeOptions options);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Binds and starts accepting; the bound port.
  Result<std::uint16_t> start(const std::string& listenAddress = "127.0.0.1:0");
  // Stops accepting and closes the connections still open.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  std::size_t violationCount() const;
  std::vector<std::string> violations() const;
  std::vector<SessionRecord> sessions() const;  // in the order their target records arrived
  std::size_t refusedDestinations() const;

  struct State;

 private:
  net::any_io_executor ex_;
  std::shared_ptr<State> state_;
  std::shared_ptr<NodeListener> listener_;
  std::uint16_t port_ = 0;
  std::string host_ = "127.0.0.1";
};

}  // namespace tovan::testnode
