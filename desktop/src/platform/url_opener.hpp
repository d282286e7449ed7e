#pragma once
// Hands an address to the user's default application for it, without waiting for that
// application; no program is named and no shell is involved.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tirnel::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // A failure's text describes the cause and never repeats the address, which may carry a token.
  virtual boost::asio::awaitable<Result<>> open(std::string url) = 0;
};

// The desktop's own handler for the address's scheme (GIO on Linux).
std::shared_ptr<UrlOpener> make_default_url_opener();

}  // namespace tirnel::platform
