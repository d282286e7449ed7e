#include "commands/command_call.hpp"

namespace tirnel::commands {

Responder::Responder(Settle settle) : state_(std::make_shared<State>()) { state_->settle = std::move(settle); }

Responder::~Responder() {
  if (state_ && !state_->done.load()) settle(false, kAbandoned);
}

bool Responder::resolve(Json value) { return settle(true, std::move(value)); }
bool Responder::reject(std::string text) { return settle(false, Json(std::move(text))); }
bool Responder::settled() const { return !state_ || state_->done.load(); }

bool Responder::settle(bool resolved, Json value) {
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->settle) {
    try {
      state_->settle(resolved, std::move(value));
    } catch (...) {
      // The shell's side failing to carry an answer must not unwind into the command.
    }
  }
  return true;
}

}  // namespace tirnel::commands
