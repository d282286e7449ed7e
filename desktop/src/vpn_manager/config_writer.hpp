#pragma once
// The core's configuration document for one connection.
#include <string>

#include "common/error.hpp"
#include "vpn_manager/vpn_config.hpp"

namespace tirnel::vpn_manager {

// Pretty-printed JSON (two-space indent, keys in byte order, no final line break): log_level
// "info"; client with encrypt true, protocol = agent_protocol lower-cased, routing {builtin_mode
// true, routing_mode "all_proxy" or "foreign_direct"}, server_addr = domain ":" port,
// socks5_port, token. Nothing is validated; the core reports what it cannot use. Fails with
// "生成配置失败: ..." when the text cannot be serialised (a token that is not UTF-8).
Result<std::string> generate_config(const VpnConfig& config);

}  // namespace tirnel::vpn_manager
