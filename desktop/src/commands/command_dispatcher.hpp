#pragma once
// Maps the page's command names to the commands: greet answered at once, every other command a
// task on the shared runtime that decodes its arguments, runs and settles the call.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "commands/command_call.hpp"
#include "commands/command_services.hpp"

namespace tirnel::commands {

using CommandHandler = net::awaitable<Result<std::string>> (*)(std::shared_ptr<CommandServices>, Json args);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;  // null for greet, which the dispatcher answers itself
};

// The eighteen commands.
const std::array<CommandEntry, 18>& command_table();

// "Hello, <name>! You've been greeted from C++!"
Result<std::string> greet(const Json& args);

class CommandDispatcher {
 public:
  CommandDispatcher(net::any_io_executor executor, std::shared_ptr<CommandServices> services);

  // False, with the call untouched, when the name is not a command (exact bytes). Otherwise the
  // call is taken: greet is settled before this returns, the rest settle from their task.
  bool invoke_handler(CommandCall& call);

 private:
  net::any_io_executor executor_;
  std::shared_ptr<CommandServices> services_;
};

// The shell's rejection of a name that is not a command.
std::string command_not_found(std::string_view name);

}  // namespace tirnel::commands
