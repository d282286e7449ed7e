#include "shell/bridge_router.hpp"

#include <fmt/format.h>

namespace tirnel::shell {

using nlohmann::json;

std::string reply_envelope(bool ok, const std::string& text) {
  // WebKit turns a reply error into an Error object; the page wants the text itself, so both
  // outcomes travel as one string and the page script resolves or rejects with `value`.
  return json{{"ok", ok}, {"value", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

BridgeRouter::BridgeRouter(const AppContext& context, Dispatcher dispatcher, std::shared_ptr<UrlOpener> opener)
    : context_(context), dispatcher_(std::move(dispatcher)), opener_(std::move(opener)) {}

void BridgeRouter::route(const std::string& message, const std::string& page_uri, const std::string& label,
                         Settle settle) const {
  // Only our own embedded page may call anything: a remote page shown in the webview must not
  // connect, read the tunnel token or open addresses.
  if (!is_app_uri(page_uri)) return settle(false, "Command bridge refused: the page is not the application's own");
  json parsed = json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string())
    return settle(false, "Invalid bridge message");
  std::string cmd = parsed["cmd"].get<std::string>();
  json args = parsed.contains("args") ? parsed["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) return settle(false, fmt::format("Invalid arguments for command {}", cmd));

  if (cmd.starts_with("plugin:")) {
    if (!context_.shell_command_allowed(cmd, label, kAppOrigin))
      return settle(false, fmt::format("{} not allowed. Command not found", cmd));
    return shellCommand(cmd, args, std::move(settle));
  }
  if (!dispatcher_(cmd, std::move(args), settle)) settle(false, fmt::format("Command {} not found", cmd));
}

void BridgeRouter::shellCommand(const std::string& cmd, const json& args, Settle settle) const {
  const auto& id = context_.identity();
  const auto& win = context_.window();
  if (cmd == "plugin:app|name") return settle(true, id.product_name);
  if (cmd == "plugin:app|version") return settle(true, id.version);
  if (cmd == "plugin:app|identifier") return settle(true, id.identifier);
  if (cmd == "plugin:window|title") return settle(true, win.title);
  if (cmd == "plugin:window|is_resizable") return settle(true, win.resizable ? "true" : "false");
  if (cmd == "plugin:opener|open_url") {
    auto it = args.find("url");
    if (it == args.end() || !it->is_string()) return settle(false, "invalid args `url` for command `open_url`");
    auto url = it->get<std::string>();
    if (!AppContext::opener_scope_allows(url)) return settle(false, "Not allowed to open url");
    if (auto r = opener_->open(url); !r) return settle(false, "Failed to open url");
    return settle(true, "");
  }
  // Allowed by the table but not offered by this shell.
  settle(false, fmt::format("Command {} not found", cmd));
}

Dispatcher greet_only_dispatcher() {
  return [](const std::string& cmd, json args, Settle settle) {
    if (cmd != "greet") return false;
    auto it = args.find("name");
    if (it == args.end())
      settle(false, "invalid args `name` for command `greet`: command greet missing required key name");
    else if (!it->is_string())
      settle(false, "invalid args `name` for command `greet`: invalid type");
    else
      settle(true, fmt::format("Hello, {}! You've been greeted from C++!", it->get<std::string>()));
    return true;
  };
}

}  // namespace tirnel::shell
