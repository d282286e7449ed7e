/*
 * Turns a message text into a command call and its outcome into an answer text. A message without
 * a usable command name is answered at once; otherwise the dispatcher takes the call, and its
 * responder sends the answer later under the same id.
 */
#include "commands/command_bridge.hpp"

#include "commands/json_text.hpp"

namespace tirnel::commands {
namespace {

std::string answer(const Json& id, bool ok, Json value) {
  Json out = {{"id", id}, {"ok", ok}};
  out[ok ? "value" : "error"] = std::move(value);
  return json_text(out);
}

}  // namespace

CommandBridge::CommandBridge(CommandDispatcher& dispatcher, Send send) : dispatcher_(dispatcher), send_(std::move(send)) {}

void CommandBridge::receive(std::string_view message) {
  // With exceptions off, bad JSON yields a discarded value, which the next check catches.
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    Json id = parsed.is_object() && parsed.contains("id") ? parsed["id"] : Json();
    send_(answer(id, false, "invalid command message"));
    return;
  }
  Json id = parsed.contains("id") ? parsed["id"] : Json();
  CommandCall call;
  call.name = parsed["cmd"].get<std::string>();
  call.args = parsed.contains("args") ? std::move(parsed["args"]) : Json::object();
  // Holds its own copies of the sender and the id, as the call may settle after this method
  // returns.
  call.responder = Responder([send = send_, id](bool ok, Json value) { send(answer(id, ok, std::move(value))); });
  if (!dispatcher_.invoke_handler(call)) call.responder.reject(command_not_found(call.name));
}

}  // namespace tirnel::commands
