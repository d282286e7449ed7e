#pragma once
// The current user's Internet Settings proxy (ProxyEnable and ProxyServer), as the API client
// reads it once when it is built.
#include <memory>
#include <optional>
#include <string>

namespace tirnel::platform {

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

// The platform's reader: the registry on Windows; elsewhere one that reports no proxy.
std::unique_ptr<SystemProxyReader> make_system_proxy_reader();

}  // namespace tirnel::platform
