#pragma once
// The compiled-in sets that sort destinations into Chinese and foreign ones.
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tovan::routing {

namespace net = boost::asio;

// Root domains, generated at build time from builtin_domains.txt.
std::span<const std::string_view> chineseDomainList();
std::span<const std::string_view> foreignDomainList();
// The Chinese IPv4 blocks as CIDR text.
std::span<const std::string_view> chineseBlockList();

// Lookup tables are built once and only read afterwards, so these need no lock.
bool isChineseDomain(std::string_view root);
bool isForeignDomain(std::string_view root);
// IPv6 addresses are never Chinese; an IPv4-mapped one is tested as IPv4.
bool isChineseIP(const net::ip::address& address);
// Builds the tables now, so the first decision does not pay for them.
void initBuiltinSets();

}  // namespace tovan::routing
