#pragma once
// The settings of one connection, which the connect command builds and hands to the core
// process manager.
#include <cstdint>
#include <string>

namespace tirnel::vpn_manager {

inline constexpr std::uint16_t kSocksPort = 5080;  // the core's SOCKS5 port on 127.0.0.1
inline constexpr std::uint16_t kHttpPort = 8581;   // the local HTTP converter's port on 127.0.0.1

struct VpnConfig {
  std::string domain;          // the node's host, as received
  std::string port;            // the node's port, as text as received
  std::string group_name;      // carried along; the core's configuration does not use it
  std::string user_token;      // the account's tunnel token
  std::string agent_protocol;  // the node's transport name, as received
  std::string connection_id;   // left empty
  std::uint16_t socks_port = kSocksPort;
  std::uint16_t http_port = kHttpPort;
  bool global_proxy = false;  // smart mode "smart2" (everything tunnelled); false for "smart1"
};

}  // namespace tirnel::vpn_manager
