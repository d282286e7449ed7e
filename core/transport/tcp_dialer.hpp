#pragma once
// Opening the TCP socket under a transport: resolve host:port and connect before a deadline,
// with the socket options every node connection uses.
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.hpp"

namespace tovan::transport {

struct HostPort {
  std::string host;  // an IPv6 host without its brackets
  std::string port;
};

// "host:port" or "[v6]:port", like Go's net.SplitHostPort.
Result<HostPort> splitHostPort(std::string_view address);

// The strand a connection's operations run on: ex itself when it is one already, or when it is
// the worker context the calling thread runs alone, so the caller's own coroutine and the
// connection's helpers never run at once.
net::any_io_executor connectionStrand(const net::any_io_executor& ex);

// Resolves and connects before the deadline, then turns on no-delay and keep-alive every 30 s.
// The socket's executor is connectionStrand() of the caller's. On failure no socket stays open.
net::awaitable<Result<net::ip::tcp::socket>> dialTcp(std::string address, Clock::time_point deadline);

}  // namespace tovan::transport
