#pragma once
// One call of a command as the shell delivers it, and the responder that settles the page's
// pending call exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tirnel::commands {

using Json = nlohmann::json;

class Responder {
 public:
  // Receives (true, value) to resolve or (false, error value) to reject; called once at most,
  // from whichever thread settles.
  using Settle = std::function<void(bool resolved, Json value)>;

  Responder() = default;
  explicit Responder(Settle settle);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  // A call dropped unsettled is rejected, so the page never waits for ever.
  ~Responder();

  // Only the first settling counts; later ones are ignored and return false.
  bool resolve(Json value);
  bool reject(std::string text);
  bool settled() const;

 private:
  struct State {
    Settle settle;
    std::atomic<bool> done{false};
  };
  bool settle(bool resolved, Json value);
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Json args = Json::object();
  Responder responder;
};

inline constexpr const char* kAbandoned = "command ended without an answer";

}  // namespace tirnel::commands
