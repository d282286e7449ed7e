#pragma once
// Which proxy the API client's HTTPS connections go through, decided once when it is built.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy_reader.hpp"

namespace tirnel::jsonrpc_client {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment; an unset variable is none.
std::optional<std::string> process_env(const char* name);

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass `proxy`, in NO_PROXY's syntax
  bool operator==(const ProxyChoice&) const = default;
};

// For `url`: HTTPS_PROXY (HTTP_PROXY for a plain-http url), else ALL_PROXY, each in upper case,
// else in lower case, with NO_PROXY for exceptions. Only when no proxy variable at all is set,
// the current user's Internet Settings proxy, when it is enabled. Our own local converter
// (127.0.0.1:8581) is never chosen: the client then connects directly.
ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env,
                         const std::optional<platform::SystemProxySettings>& system);

}  // namespace tirnel::jsonrpc_client
