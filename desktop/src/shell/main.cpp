// tirnel: the desktop client's window.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/command_bridge.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/jsonrpc_api_client.hpp"
#include "commands/connection_control.hpp"
#include "shell/connection_teardown.hpp"
#include "shell/shell_app.hpp"
#ifdef TIRNEL_DEMO_API_BASE_URL
#include "jsonrpc_client/jsonrpc_client.hpp"
#endif

namespace {

namespace net = boost::asio;

}  // namespace

int main(int argc, char** argv) {
  using namespace tirnel;
#ifdef TIRNEL_DEMO_API_BASE_URL
  // The demo build talks to the local demo service only; the service made its certificate at
  // start and the launcher names the file. Without it nothing is trusted and every call fails.
  const char* demo_ca = std::getenv("TIRNEL_DEMO_CA_FILE");
  jsonrpc_client::use_demo_service(TIRNEL_DEMO_API_BASE_URL, demo_ca ? demo_ca : "/nonexistent");
#endif
  // The shared runtime: every command but greet, and the HTTP converter, run here.
  net::io_context runtime;
  auto work = net::make_work_guard(runtime);
  std::vector<std::thread> workers;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

  // Before any command can run, so the API client is built on the user's own proxy settings.
  commands::process_connection_control()->heal_at_start_up();

  auto services = commands::default_services();
  commands::CommandDispatcher dispatcher(runtime.get_executor(), services);

  shell::ShellParts parts;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) parts.automation = true;
  parts.forward = [&dispatcher](std::string_view message, shell::Send send) {
    commands::CommandBridge(dispatcher, std::move(send)).receive(message);
  };
  parts.opener = services->url_opener;
  parts.executor = runtime.get_executor();
  parts.teardown = std::make_shared<shell::ConnectionTeardown>(commands::process_connection_control());
  int code = shell::run(shell::build_context, std::move(parts), argc, argv);

  work.reset();
  runtime.stop();
  for (auto& t : workers) t.join();
  return code;
}
