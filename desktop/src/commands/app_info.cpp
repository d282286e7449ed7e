/*
 * Fills the app info record from a fixed display name and constants.
 */
#include "commands/app_info_config.hpp"
#include "commands/command_services.hpp"

namespace tirnel::commands {

AppInfo build_app_info() {
  return {"Tirnel加速器", kAppVersion, kCustomerServiceEmail, kCustomerServiceUrl};
}

}  // namespace tirnel::commands
