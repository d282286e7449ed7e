#pragma once
// The commands that speak to the service (sign-in, verification, token, account, nodes,
// configuration, version check) and the two that answer from the build and the desktop
// (application facts, URL opening).
#include <memory>
#include <string>
#include <vector>

#include "commands/command_services.hpp"

namespace tirnel::commands {

net::awaitable<Result<std::string>> login(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> register_account(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> get_verification_code(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> send_email_verification(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> set_jwt_token(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> get_user_info(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> get_node_information(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> get_all_nodes_information(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> get_app_info(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> get_app_config(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> check_version(std::shared_ptr<CommandServices> services, Json args);
net::awaitable<Result<std::string>> open_url(std::shared_ptr<CommandServices> services, Json args);

Json nodes_to_json(const std::vector<api::NodeInfoResponse>& nodes);

// total − used in 64-bit two's complement: negative when more was used, wrapping, never undefined.
std::int64_t remaining_traffic(std::int64_t total, std::int64_t used);

// Only web, mail and telephone addresses are handed to the desktop: the addresses come from the
// service, and a path, file: or an application scheme would open or run something local.
bool openable_address(std::string_view url);

inline constexpr const char* kUrlUnsupported = "Failed to open URL: unsupported address";

}  // namespace tirnel::commands
