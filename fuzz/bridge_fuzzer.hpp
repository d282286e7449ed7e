#pragma once
// Services for the command layer that touch nothing outside the process: the service API answers
// every call with the fuzzer's reply document (or a failure), nothing is opened, no connection
// control is wired in.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_services.hpp"
#include "fuzz_check.hpp"

namespace fuzzing {

using tirnel::commands::Json;
namespace net = boost::asio;

class CannedApi final : public tirnel::commands::ApiClient {
 public:
  explicit CannedApi(std::optional<Json> reply) : reply_(std::move(reply)) {}
  net::awaitable<std::unique_ptr<tirnel::commands::ApiSession>> lock() override {
    co_return std::make_unique<Session>(reply_);
  }

 private:
  struct Session final : tirnel::commands::ApiSession {
    explicit Session(const std::optional<Json>& reply) : reply(reply) {}
    net::awaitable<void> set_token(std::optional<std::string>) override { co_return; }
    net::awaitable<tirnel::Result<Json>> call(std::string, Json, bool) override {
      if (!reply) co_return tirnel::fail("Network error: canned");
      co_return *reply;
    }
    const std::optional<Json>& reply;
  };
  std::optional<Json> reply_;
};

struct NoOpener final : tirnel::platform::UrlOpener {
  net::awaitable<tirnel::Result<>> open(std::string) override { co_return tirnel::Result<>{}; }
};

// The input is the message, then optionally a NUL and the reply document the API answers with.
inline std::shared_ptr<tirnel::commands::CommandServices> servicesFor(std::string_view input, std::string_view& message) {
  auto services = std::make_shared<tirnel::commands::CommandServices>();
  std::optional<Json> reply;
  auto nul = input.find('\0');
  message = input.substr(0, nul);
  if (nul != std::string_view::npos) {
    Json doc = Json::parse(input.substr(nul + 1), nullptr, false);
    if (!doc.is_discarded()) reply = std::move(doc);
  }
  services->api = std::make_shared<CannedApi>(std::move(reply));
  services->url_opener = std::make_shared<NoOpener>();
  return services;
}

// Every answer is one JSON object {"id", "ok", "value" | "error"}.
inline void checkAnswer(const std::string& answer) {
  Json a = Json::parse(answer, nullptr, false);
  require(a.is_object() && a.contains("id") && a.contains("ok") && a["ok"].is_boolean(), "answer envelope");
  require(a.contains(a["ok"].get<bool>() ? "value" : "error"), "answer value");
}

}  // namespace fuzzing
