/*
 * Settles each bridge message in one of three ways: refuse it, answer it as a shell command, or
 * hand it to the command layer. The page's address is checked first, then the permission table for
 * commands starting with "plugin:", and only then does shellCommand run. Answers go out through
 * the send callback, at once except for opening an address, which finishes later on the executor.
 */
#include "shell/bridge_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

namespace tirnel::shell {

namespace net = boost::asio;
using nlohmann::json;

std::string answer_text(const json& id, bool ok, const std::string& text) {
  json out = {{"id", id}, {"ok", ok}};
  out[ok ? "value" : "error"] = text;
  // With the replace handler, invalid UTF-8 in a text becomes a replacement character; the default
  // handler would throw and the page would get no answer.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The context is kept by reference and must outlive the router.
BridgeRouter::BridgeRouter(const AppContext& context, Forward forward, std::shared_ptr<platform::UrlOpener> opener,
                           net::any_io_executor executor)
    : context_(context), forward_(std::move(forward)), opener_(std::move(opener)), executor_(std::move(executor)) {}

void BridgeRouter::route(const std::string& message, const std::string& page_uri, const std::string& label,
                         Send send) const {
  // Without exceptions, malformed text gives a discarded value that is not an object. Its id
  // becomes null, and from our own page it still reaches forward_ unchanged.
  json parsed = json::parse(message, nullptr, false);
  json id = parsed.is_object() && parsed.contains("id") ? parsed["id"] : json();
  // Only our own embedded page may call anything: a remote page shown in the webview must not
  // connect, read the tunnel token or open addresses.
  if (!is_app_uri(page_uri)) return send(answer_text(id, false, "command bridge refused: not the application's page"));
  if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) {
    std::string cmd = parsed["cmd"].get<std::string>();
    if (cmd.starts_with("plugin:")) {
      // page_uri carries a path, such as "/index.html", while the table check wants the bare
      // origin. is_app_uri has already passed, so the constant stands in for it.
      if (!context_.shell_command_allowed(cmd, label, kAppOrigin))
        return send(answer_text(id, false, fmt::format("{} not allowed", cmd)));
      json args = parsed.contains("args") && parsed["args"].is_object() ? parsed["args"] : json::object();
      return shellCommand(id, cmd, args, std::move(send));
    }
  }
  forward_(message, std::move(send));
}

void BridgeRouter::shellCommand(const json& id, const std::string& cmd, const json& args, Send send) const {
  const auto& identity = context_.identity();
  const auto& window = context_.window();
  auto ok = [&](const std::string& text) { send(answer_text(id, true, text)); };
  if (cmd == "plugin:app|name") return ok(identity.product_name);
  if (cmd == "plugin:app|version") return ok(identity.version);
  if (cmd == "plugin:app|identifier") return ok(identity.identifier);
  if (cmd == "plugin:window|title") return ok(window.title);
  // Values are sent as strings, so the page receives the text "false", not a JSON boolean.
  if (cmd == "plugin:window|is_resizable") return ok(window.resizable ? "true" : "false");
  if (cmd == "plugin:opener|open_url") {
    auto it = args.find("url");
    if (it == args.end() || !it->is_string())
      return send(answer_text(id, false, "invalid args `url` for command `open_url`"));
    auto url = it->get<std::string>();
    // The failure texts never quote the address: it may carry the sign-in token.
    if (!AppContext::opener_scope_allows(url)) return send(answer_text(id, false, "url not allowed by the scope"));
    // The coroutine outlives this call, so it captures nothing and takes everything by value; id
    // in particular refers to a local of route.
    net::co_spawn(
        executor_,
        [](std::shared_ptr<platform::UrlOpener> opener, std::string url, json id, Send send) -> net::awaitable<void> {
          auto r = co_await opener->open(std::move(url));
          send(answer_text(id, bool(r), r ? std::string() : "failed to open the url"));
        }(opener_, std::move(url), id, std::move(send)),
        net::detached);
    return;
  }
  // In the table, but not offered by this shell.
  send(answer_text(id, false, fmt::format("Command {} not found", cmd)));
}

}  // namespace tirnel::shell
