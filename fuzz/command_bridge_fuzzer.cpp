// The command layer's end of the page's bridge: one message text in, exactly one answer out.
#include <boost/asio/io_context.hpp>

#include "bridge_fuzzer.hpp"
#include "commands/command_bridge.hpp"
#include "commands/command_dispatcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message;
  auto services = fuzzing::servicesFor(std::string_view(reinterpret_cast<const char*>(data), size), message);
  boost::asio::io_context io;
  tirnel::commands::CommandDispatcher dispatcher(io.get_executor(), services);
  int answers = 0;
  tirnel::commands::CommandBridge bridge(dispatcher, [&answers](std::string answer) {
    ++answers;
    fuzzing::checkAnswer(answer);
  });
  bridge.receive(message);
  io.run();
  fuzzing::require(answers == 1, "one answer per message");
  return 0;
}
