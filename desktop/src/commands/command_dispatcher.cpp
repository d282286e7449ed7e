/*
 * Looks up a command by name and runs it. The greeting is worked out on the caller's thread, while
 * any other command becomes a coroutine on the executor that owns its arguments and responder.
 * Both routes end in the responder, with a text either way.
 */
#include "commands/command_dispatcher.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "commands/argument_decoder.hpp"
#include "commands/connection_commands.hpp"
#include "commands/service_commands.hpp"

namespace tirnel::commands {
namespace {

// A null handler marks the command that the dispatcher answers itself.
constexpr std::array<CommandEntry, 18> kCommands{{
    {"greet", nullptr},
    {"login", &login},
    {"register", &register_account},
    {"send_email_verification", &send_email_verification},
    {"get_verification_code", &get_verification_code},
    {"set_jwt_token", &set_jwt_token},
    {"get_user_info", &get_user_info},
    {"get_node_information", &get_node_information},
    {"get_all_nodes_information", &get_all_nodes_information},
    {"get_app_info", &get_app_info},
    {"get_app_config", &get_app_config},
    {"check_version", &check_version},
    {"open_url", &open_url},
    {"vpn_connect", &vpn_connect},
    {"vpn_disconnect", &vpn_disconnect},
    {"vpn_status", &vpn_status},
    {"check_proxy_status", &check_proxy_status},
    {"cleanup_on_exit", &cleanup_on_exit},
}};

// No exception leaves a task: whatever a command throws becomes one fixed rejection (an
// exception's text could carry a request's content).
net::awaitable<void> run_command(CommandHandler handler, std::shared_ptr<CommandServices> services, Json args,
                                 Responder responder) {
  Result<std::string> outcome = fail("internal error");
  try {
    outcome = co_await handler(std::move(services), std::move(args));
  } catch (...) {
    outcome = fail("internal error");
  }
  // Settling comes after the try block, so a returned error and a caught exception take the same
  // path to the page.
  if (outcome) {
    responder.resolve(Json(std::move(*outcome)));
  } else {
    responder.reject(outcome.error().message());
  }
}

}  // namespace

const std::array<CommandEntry, 18>& command_table() { return kCommands; }

Result<std::string> greet(const Json& args) {
  auto name = decode_text(args, "name", "greet");
  if (!name) return name.error();
  return fmt::format("Hello, {}! You've been greeted from C++!", *name);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

CommandDispatcher::CommandDispatcher(net::any_io_executor executor, std::shared_ptr<CommandServices> services)
    : executor_(std::move(executor)), services_(std::move(services)) {}

bool CommandDispatcher::invoke_handler(CommandCall& call) {
  const CommandEntry* entry = nullptr;
  // Names are compared by length and bytes, with no folding of case or trimming. They are unique
  // in the table, so scanning on after a match changes nothing.
  for (const auto& e : kCommands)
    if (e.name == call.name) entry = &e;
  if (!entry) return false;

  // Moved only once the name has matched: a caller that gets false still needs the name and
  // responder to reject the call.
  CommandCall taken = std::move(call);
  if (!entry->handler) {
    auto text = greet(taken.args);
    if (text) {
      taken.responder.resolve(Json(std::move(*text)));
    } else {
      taken.responder.reject(text.error().message());
    }
    return true;
  }
  // The task gets its own shared pointer to the services, so they outlive the dispatcher if need
  // be. If the task is destroyed before it finishes, the responder it holds rejects the call.
  net::co_spawn(executor_, run_command(entry->handler, services_, std::move(taken.args), std::move(taken.responder)),
                [](std::exception_ptr) {});
  return true;
}

}  // namespace tirnel::commands
