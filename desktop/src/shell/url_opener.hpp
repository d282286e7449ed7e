#pragma once
// Hands an address to the user's default application for it.
#include <string>

#include "common/error.hpp"

namespace tirnel::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Returns once the hand-over has started; it does not wait for the application.
  virtual Result<> open(const std::string& url) = 0;
};

// GIO's default handler for the address's scheme; no shell is involved.
class GioUrlOpener final : public UrlOpener {
 public:
  Result<> open(const std::string& url) override;
};

}  // namespace tirnel::shell
