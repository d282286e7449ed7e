#pragma once
// The local HTTP proxy on 127.0.0.1 that carries every client connection over a new SOCKS5
// connection to the tunnel core: CONNECT tunnels and plain requests forwarded by their Host line.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace tirnel::http_proxy {

namespace net = boost::asio;

// Read-only once made, so it is shared without a lock.
struct HttpProxy {
  std::string socks5_addr;  // "127.0.0.1:<SOCKS5 port>"
  std::uint16_t http_port = 0;
};

// The process-wide settings: the first call makes them from its arguments, every later call
// gets that same object whatever it passes.
std::shared_ptr<const HttpProxy> shared_http_proxy(std::uint16_t http_port, std::uint16_t socks_port);

// Listens on 127.0.0.1:<http_port> with no address reuse, so a port already held (by an
// earlier start among others) fails.
Result<net::ip::tcp::acceptor> bind_http_proxy(net::any_io_executor executor, const HttpProxy& settings);

// Accepts until the listener fails, each connection in a task of its own; completes only with
// the failure that ended it.
net::awaitable<Result<>> serve_http_proxy(net::ip::tcp::acceptor acceptor, std::shared_ptr<const HttpProxy> settings);

// Binds with the shared settings, prints where it listens and serves; never completes while the
// listener works.
net::awaitable<Result<>> start_http_proxy(std::uint16_t http_port, std::uint16_t socks_port);

// start_http_proxy as a detached task on `executor` that prints its own failure; the bind
// happens before it returns. True when a listener of this process serves the shared port
// afterwards: the new one, or one from an earlier start that the new bind collided with.
bool launch_http_proxy(net::any_io_executor executor, std::uint16_t http_port, std::uint16_t socks_port);

// Whether a listener started by start_http_proxy or launch_http_proxy is serving.
bool http_proxy_serving();

// One accepted connection, from its single read to the end of its relay.
net::awaitable<Result<>> handle_client(net::ip::tcp::socket client, std::shared_ptr<const HttpProxy> settings);

// `after_head`: what the read brought beyond the request head, sent on once the tunnel is up.
net::awaitable<Result<>> handle_connect(net::ip::tcp::socket& client, std::string target, std::string after_head,
                                        std::shared_ptr<const HttpProxy> settings);

// `request`: the bytes of the first read. Each request on the connection, this one and every
// later one, goes to the host its Host field names, byte for byte as sent.
net::awaitable<Result<>> handle_http(net::ip::tcp::socket& client, std::string request,
                                     std::shared_ptr<const HttpProxy> settings);

}  // namespace tirnel::http_proxy
