#include "jsonrpc_client/proxy_choice.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tirnel::jsonrpc_client {
namespace {

using Env = std::map<std::string, std::string>;
using platform::SystemProxySettings;

TEST(ChooseProxy, EnvironmentFirstThenInternetSettings) {
  const std::string https = "https://api.example/api/rpc";
  struct Case {
    const char* what;
    Env env;
    std::optional<SystemProxySettings> system;
    ProxyChoice want;
  } cases[] = {
      {"nothing set", {}, std::nullopt, {}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:1"}}, std::nullopt, {"http://p:1", ""}},
      {"upper case before lower", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, std::nullopt, {"http://up:1", ""}},
      {"lower case alone", {{"https_proxy", "http://low:1"}}, std::nullopt, {"http://low:1", ""}},
      {"HTTPS before ALL", {{"ALL_PROXY", "socks5://a:1"}, {"HTTPS_PROXY", "http://h:1"}}, std::nullopt, {"http://h:1", ""}},
      {"ALL_PROXY", {{"all_proxy", "socks5://a:1"}}, std::nullopt, {"socks5://a:1", ""}},
      {"NO_PROXY carried", {{"HTTPS_PROXY", "http://h:1"}, {"no_proxy", "localhost,.corp"}}, std::nullopt, {"http://h:1", "localhost,.corp"}},
      {"empty counts as unset", {{"HTTPS_PROXY", ""}}, SystemProxySettings{true, "sys:8080"}, {"http://sys:8080", ""}},
      // Any proxy variable, even one for plain http, keeps the Internet Settings out.
      {"HTTP_PROXY only: direct", {{"HTTP_PROXY", "http://h:1"}}, SystemProxySettings{true, "sys:8080"}, {}},
      {"Internet Settings", {}, SystemProxySettings{true, "sys:8080"}, {"http://sys:8080", ""}},
      {"Internet Settings off", {}, SystemProxySettings{false, "sys:8080"}, {}},
      {"per scheme list", {}, SystemProxySettings{true, "http=h:80;https=s:443;ftp=f:21"}, {"http://s:443", ""}},
      {"per scheme without https", {}, SystemProxySettings{true, "http=h:80"}, {}},
      {"scheme kept", {}, SystemProxySettings{true, "socks5://s:1080"}, {"socks5://s:1080", ""}},
      {"empty server", {}, SystemProxySettings{true, ""}, {}},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(choose_proxy(https, env, c.system), c.want) << c.what;
  }
  EnvLookup plain = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HTTP_PROXY") return "http://h:1";
    return std::nullopt;
  };
  EXPECT_EQ(choose_proxy("http://api.example/api/rpc", plain, std::nullopt), (ProxyChoice{"http://h:1", ""}));
}

// Our own converter lives only while a connection is up and carries the user's traffic, never
// ours: left in the settings by a run that ended without its teardown, it would be a dead port.
TEST(ChooseProxy, NeverOurOwnConverter) {
  struct Case {
    const char* what;
    Env env;
    std::optional<SystemProxySettings> system;
  } cases[] = {
      {"Internet Settings", {}, SystemProxySettings{true, "127.0.0.1:8581"}},
      {"with a scheme", {}, SystemProxySettings{true, "http://127.0.0.1:8581"}},
      {"with a slash", {}, SystemProxySettings{true, "http://127.0.0.1:8581/"}},
      {"by name", {}, SystemProxySettings{true, "localhost:8581"}},
      {"per scheme", {}, SystemProxySettings{true, "http=127.0.0.1:8581;https=127.0.0.1:8581"}},
      {"blanks around", {}, SystemProxySettings{true, " 127.0.0.1:8581 "}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://127.0.0.1:8581"}}, std::nullopt},
      {"ALL_PROXY", {{"ALL_PROXY", "127.0.0.1:8581"}}, SystemProxySettings{true, "sys:8080"}},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(choose_proxy("https://api.example/api/rpc", env, c.system), ProxyChoice{}) << c.what;
  }
  // Another port, or another host, is someone else's proxy.
  EnvLookup none = [](const char*) { return std::optional<std::string>(); };
  EXPECT_EQ(choose_proxy("https://api.example/api/rpc", none, SystemProxySettings{true, "127.0.0.1:8582"}).proxy,
            "http://127.0.0.1:8582");
  EXPECT_EQ(choose_proxy("https://api.example/api/rpc", none, SystemProxySettings{true, "10.0.0.1:8581"}).proxy,
            "http://10.0.0.1:8581");
}

// One rule, wherever the bad entry stands: a list with an entry that is not "scheme=address"
// names no proxy.
TEST(ChooseProxy, MalformedPerSchemeList) {
  // In "https=s:443;=x:1" the first entry already matches, yet the empty scheme name in the second
  // voids the whole list. "https=;http=h:80" is well-formed but gives https no address, so the
  // result is empty as well. With two https entries the first one holds.
  struct Case {
    const char* server;
    std::string want;
  } cases[] = {
      {"https=s:443", "http://s:443"},
      {"junk;https=s:443", ""},
      {"https=s:443;junk", ""},
      {"http=h:80;junk;https=s:443", ""},
      {"https=s:443;=x:1", ""},
      {"https=s:443;;", "http://s:443"},
      {";https=s:443", "http://s:443"},
      {" https = s:443 ", "http://s:443"},
      {"https=;http=h:80", ""},
      {"https=s:443;https=t:443", "http://s:443"},
  };
  // No variable is set, since any proxy variable would keep the server list from being looked at.
  EnvLookup none = [](const char*) { return std::optional<std::string>(); };
  for (const auto& c : cases)
    EXPECT_EQ(choose_proxy("https://api.example/api/rpc", none, SystemProxySettings{true, c.server}).proxy, c.want)
        << c.server;
}

}  // namespace
}  // namespace tirnel::jsonrpc_client
