#pragma once
// Routes one message of the page's bridge: {"cmd": name, "args": object} as text. Shell commands
// ("plugin:area|command") are checked against the permission table and served here; everything
// else goes to the application's command dispatcher. Knows nothing of GTK.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"
#include "shell/url_opener.hpp"

namespace tirnel::shell {

// Settles the page's pending call once: resolved with `text`, or rejected with it.
using Settle = std::function<void(bool ok, std::string text)>;

// The application's dispatcher: false when `cmd` names no command (the call is left untouched).
using Dispatcher = std::function<bool(const std::string& cmd, nlohmann::json args, Settle settle)>;

// The text the page's script receives for a settled call.
std::string reply_envelope(bool ok, const std::string& text);

class BridgeRouter {
 public:
  BridgeRouter(const AppContext& context, Dispatcher dispatcher, std::shared_ptr<UrlOpener> opener);

  // `page_uri` is the address of the page that sent the message, `label` its window's.
  void route(const std::string& message, const std::string& page_uri, const std::string& label, Settle settle) const;

 private:
  void shellCommand(const std::string& cmd, const nlohmann::json& args, Settle settle) const;

  const AppContext& context_;
  Dispatcher dispatcher_;
  std::shared_ptr<UrlOpener> opener_;
};

// The stand-in dispatcher while the command layer is absent: only `greet`.
Dispatcher greet_only_dispatcher();

}  // namespace tirnel::shell
