#pragma once
// The converter's SOCKS5 client: RFC 1928 CONNECT with the no-authentication method only.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace tirnel::http_proxy {

namespace net = boost::asio;

// A stream to host:port through the SOCKS5 server at `proxy_addr` ("IP:port"), opened on the
// caller's executor. The host goes as an IPv4 or IPv6 address when the whole text is one,
// otherwise as a domain name; a name of 256 bytes or more fails before any connection.
net::awaitable<Result<net::ip::tcp::socket>> socks5_connect(std::string proxy_addr, std::string host,
                                                            std::uint16_t port);

}  // namespace tirnel::http_proxy
