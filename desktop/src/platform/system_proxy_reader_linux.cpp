#include "platform/system_proxy_reader.hpp"

namespace tirnel::platform {
namespace {

// Linux has no Internet Settings; the real reader arrives with the system-proxy manager.
class NoSystemProxy final : public SystemProxyReader {
 public:
  std::optional<SystemProxySettings> read() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<SystemProxyReader> make_system_proxy_reader() { return std::make_unique<NoSystemProxy>(); }

}  // namespace tirnel::platform
