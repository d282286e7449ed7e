#include "vpn_manager/config_writer.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace tirnel::vpn_manager {

Result<std::string> generate_config(const VpnConfig& config) {
  // nlohmann::json keeps object members in a std::map: ascending byte order of the keys.
  nlohmann::json doc = {
      {"log_level", "info"},
      {"client",
       {
           {"socks5_port", config.socks_port},
           {"server_addr", config.domain + ":" + config.port},
           {"token", config.user_token},
           {"encrypt", true},
           {"protocol", to_lower_unicode(config.agent_protocol)},
           {"routing",
            {
                {"builtin_mode", true},
                {"routing_mode", config.global_proxy ? "all_proxy" : "foreign_direct"},
            }},
       }},
  };
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // 316 is text that is not UTF-8; its own message would quote a byte of the token.
    return fail(fmt::format("生成配置失败: {}", e.id == 316 ? "text is not valid UTF-8" : e.what()));
  }
}

}  // namespace tirnel::vpn_manager
