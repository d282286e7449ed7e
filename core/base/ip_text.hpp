#pragma once
// Address text as every log line, routing decision and target record writes it.
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tovan {

// Dotted decimal for IPv4 and for IPv4-mapped IPv6 addresses; every other IPv6 address in the
// form of RFC 5952 (lower case, the longest run of two or more zero groups as "::"). inet_ntop,
// which Asio uses, also writes addresses whose first 96 bits are zero as dotted IPv4.
std::string IPText(const boost::asio::ip::address& ip);
std::string IPText(const boost::asio::ip::address_v6& ip);

}  // namespace tovan
