#pragma once
// The window shell on GTK 3 and WebKitGTK: one window on the embedded UI, served from our own
// scheme, with the command bridge, the opener's link handling and the close-request cleanup.
#include <functional>
#include <memory>

#include "shell/app_context.hpp"
#include "shell/bridge_router.hpp"
#include "shell/startup.hpp"
#include "platform/url_opener.hpp"
#include "shell/window_close_cleanup.hpp"

namespace tirnel::shell {

struct ShellParts {
  Forward forward;  // the command layer's bridge
  std::shared_ptr<platform::UrlOpener> opener;
  boost::asio::any_io_executor executor;  // the shared runtime the commands run on
  std::shared_ptr<CloseTeardown> teardown;
  bool automation = false;  // lets WebKitWebDriver drive the window (--automation)
};

// Runs the application until its window has closed; returns the process's exit code.
int run(const std::function<AppContext()>& build, ShellParts parts, int argc, char** argv);

// The per-user data folder (local storage) of the webview: $XDG_DATA_HOME/<identifier>.
std::string data_directory(const AppContext& context);

}  // namespace tirnel::shell
