#pragma once
// The connection commands as the dispatcher runs them: their arguments decoded here, their work
// handed to the ConnectionCommands of the services (connection control).
#include <memory>
#include <string>

#include "commands/command_services.hpp"

namespace tirnel::commands {

net::awaitable<Result<std::string>> vpn_connect(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> vpn_disconnect(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> vpn_status(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> check_proxy_status(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> cleanup_on_exit(std::shared_ptr<CommandServices> services, Json args);

inline constexpr const char* kInvalidSmartMode = "无效的智能模式";

}  // namespace tirnel::commands
