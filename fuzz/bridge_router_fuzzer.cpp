// The window's bridge router in front of the command layer: shell commands checked and answered
// here, the rest passed on. Each message is answered exactly once.
#include <boost/asio/io_context.hpp>

#include "bridge_fuzzer.hpp"
#include "commands/command_bridge.hpp"
#include "commands/command_dispatcher.hpp"
#include "shell/bridge_router.hpp"
#include "shell/embedded_files.hpp"
#include "shell/window_icon.hpp"

// The UI files and icon the real build generates; the router needs none of them.
namespace tirnel::shell {
std::span<const EmbeddedFile> embedded_files() { return {}; }
const WindowIcon& window_icon() {
  static const WindowIcon icon{};
  return icon;
}
}  // namespace tirnel::shell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the sending page: ours, or another one.
  const char* uri = !input.empty() && input[0] % 4 == 0 ? "https://evil.invalid/" : "tirnel://localhost/index.html";
  if (!input.empty()) input.remove_prefix(1);
  std::string_view message;
  auto services = fuzzing::servicesFor(input, message);
  boost::asio::io_context io;
  tirnel::commands::CommandDispatcher dispatcher(io.get_executor(), services);
  auto context = tirnel::shell::build_context();
  tirnel::shell::BridgeRouter router(
      context,
      [&dispatcher](std::string_view m, tirnel::shell::Send send) {
        tirnel::commands::CommandBridge(dispatcher, std::move(send)).receive(m);
      },
      services->url_opener, io.get_executor());
  int answers = 0;
  router.route(std::string(message), uri, "main", [&answers](std::string answer) {
    ++answers;
    fuzzing::checkAnswer(answer);
  });
  io.run();
  fuzzing::require(answers == 1, "one answer per message");
  return 0;
}
