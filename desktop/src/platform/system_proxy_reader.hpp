#pragma once
// The current user's Internet Settings proxy (ProxyEnable and ProxyServer), as the API client
// reads it once when it is built.
#include <memory>
#include <optional>
#include <string>

namespace tirnel::platform {

class CommandRunner;

struct SystemProxySettings {
  bool enabled = false;  // ProxyEnable
  std::string server;    // ProxyServer: "host:port" or "http=host:port;https=host:port"
};

class SystemProxyReader {
 public:
  virtual ~SystemProxyReader() = default;
  // None when the settings cannot be read.
  virtual std::optional<SystemProxySettings> read() const = 0;
};

// The platform's reader: ProxyEnable and ProxyServer through `reg query`, run by `runner`
// (the process-wide one when none is given). None when ProxyEnable cannot be read; a
// ProxyServer that cannot be read is an empty server.
std::unique_ptr<SystemProxyReader> make_system_proxy_reader(std::shared_ptr<CommandRunner> runner = nullptr);

}  // namespace tirnel::platform
