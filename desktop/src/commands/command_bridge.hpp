#pragma once
// The native end of the page's command bridge, apart from any window toolkit: a message text in,
// an answer text out. The window shell only carries texts between the page and this.
//
// In:  {"id": <any>, "cmd": "<name>", "args": {...}}
// Out: {"id": <same>, "ok": true, "value": <result>}  or  {"id": <same>, "ok": false, "error": <text>}
#include <functional>
#include <string>
#include <string_view>

#include "commands/command_dispatcher.hpp"

namespace tirnel::commands {

class CommandBridge {
 public:
  // Called once per message with its answer, from the thread that settles the call.
  using Send = std::function<void(std::string answer)>;

  CommandBridge(CommandDispatcher& dispatcher, Send send);

  // On the thread that delivers the page's messages; never blocks.
  void receive(std::string_view message);

 private:
  CommandDispatcher& dispatcher_;
  Send send_;
};

}  // namespace tirnel::commands
