#pragma once
// Routes one message of the page's bridge, {"id", "cmd", "args"} as text. Shell commands
// ("plugin:area|command") are checked against the permission table and served here; every other
// message goes to the command layer's bridge, which answers {"id", "ok", "value" | "error"}.
// Knows nothing of GTK.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "platform/url_opener.hpp"
#include "shell/app_context.hpp"

namespace tirnel::shell {

// Called once per message with its answer text, from whichever thread settles the call.
using Send = std::function<void(std::string answer)>;

// The command layer's end of the bridge.
using Forward = std::function<void(std::string_view message, Send send)>;

class BridgeRouter {
 public:
  BridgeRouter(const AppContext& context, Forward forward, std::shared_ptr<platform::UrlOpener> opener,
               boost::asio::any_io_executor executor);

  // `page_uri` is the address of the page that sent the message, `label` its window's.
  void route(const std::string& message, const std::string& page_uri, const std::string& label, Send send) const;

 private:
  void shellCommand(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& args, Send send) const;

  const AppContext& context_;
  Forward forward_;
  std::shared_ptr<platform::UrlOpener> opener_;
  boost::asio::any_io_executor executor_;
};

// The answer text for a call settled by the shell itself.
std::string answer_text(const nlohmann::json& id, bool ok, const std::string& text);

}  // namespace tirnel::shell
