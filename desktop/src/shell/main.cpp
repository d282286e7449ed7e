// tirnel: the desktop client's window.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shell/bridge_router.hpp"
#include "shell/shell_app.hpp"
#include "shell/url_opener.hpp"
#ifdef TIRNEL_DEMO_API_BASE_URL
#include "jsonrpc_client/jsonrpc_client.hpp"
#endif

namespace {

// Nothing connects without the command layer, so a close has nothing to tear down.
struct NothingToTearDown final : tirnel::shell::CloseTeardown {
  tirnel::shell::net::awaitable<std::shared_ptr<void>> lock_connection_operations() override { co_return nullptr; }
  tirnel::shell::net::awaitable<bool> is_running() override { co_return false; }
  tirnel::shell::net::awaitable<void> stop_core() override { co_return; }
  tirnel::shell::net::awaitable<tirnel::Result<>> cleanup_system_proxy() override { co_return tirnel::Result<>{}; }
  tirnel::shell::net::awaitable<bool> proxy_server_is_ours() override { co_return false; }
  tirnel::shell::net::awaitable<void> run_last_resort_reg(std::vector<std::string>) override { co_return; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tirnel::shell;
#ifdef TIRNEL_DEMO_API_BASE_URL
  // The demo build talks to the local demo service only; the service made its certificate at
  // start and the launcher names the file. Without it nothing is trusted and every call fails.
  const char* demo_ca = std::getenv("TIRNEL_DEMO_CA_FILE");
  tirnel::jsonrpc_client::use_demo_service(TIRNEL_DEMO_API_BASE_URL, demo_ca ? demo_ca : "/nonexistent");
#endif
  ShellParts parts;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) parts.automation = true;
  parts.dispatcher = greet_only_dispatcher();
  parts.opener = std::make_shared<GioUrlOpener>();
  parts.teardown = std::make_shared<NothingToTearDown>();
  return run(build_context, std::move(parts), argc, argv);
}
