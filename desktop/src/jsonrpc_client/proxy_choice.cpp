#include "jsonrpc_client/proxy_choice.hpp"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace tirnel::jsonrpc_client {
namespace {

// An empty variable counts as unset, as it cannot name a proxy.
std::optional<std::string> lookup(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (auto v = env(name); v && !v->empty()) return v;
  return std::nullopt;
}

std::string with_scheme(std::string address) {
  if (address.find("://") != std::string::npos) return address;
  return "http://" + address;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// ProxyServer is either one address for every scheme or "scheme=address" entries joined by ';'.
// A list with an entry that is not "scheme=address" names no proxy, wherever that entry stands,
// so the choice never depends on the order of the entries; empty entries (";;") are skipped.
std::string system_proxy_for(std::string_view scheme, const std::string& server) {
  if (server.find('=') == std::string::npos) {
    std::string address = trim(server);
    return address.empty() ? std::string() : with_scheme(address);
  }
  std::string found;
  std::string_view rest = server;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (trim(entry).empty()) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || trim(entry.substr(0, eq)).empty()) return {};
    if (found.empty() && trim(entry.substr(0, eq)) == scheme) found = trim(entry.substr(eq + 1));
  }
  return found.empty() ? std::string() : with_scheme(found);
}

// The local HTTP converter (127.0.0.1:8581) exists only while a connection is up.
bool is_own_converter(std::string_view proxy) {
  std::string address = trim(proxy);
  std::string_view a = address;
  if (auto scheme = a.find("://"); scheme != std::string_view::npos) a.remove_prefix(scheme + 3);
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  if (auto slash = a.find('/'); slash != std::string_view::npos) a = a.substr(0, slash);
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.substr(colon + 1) != "8581") return false;
  std::string host(a.substr(0, colon));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "127.0.0.1" || host == "localhost";
}

ProxyChoice without_own_converter(ProxyChoice choice) {
  if (is_own_converter(choice.proxy)) return {};
  return choice;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

ProxyChoice choose_proxy(std::string_view url, const EnvLookup& env,
                         const std::optional<platform::SystemProxySettings>& system) {
  const bool plain_http = url.substr(0, 7) == "http://";
  auto http = lookup(env, "HTTP_PROXY", "http_proxy");
  auto https = lookup(env, "HTTPS_PROXY", "https_proxy");
  auto all = lookup(env, "ALL_PROXY", "all_proxy");
  if (http || https || all) {
    ProxyChoice choice;
    if (auto& own = plain_http ? http : https; own)
      choice.proxy = *own;
    else if (all)
      choice.proxy = *all;
    if (!choice.proxy.empty()) choice.no_proxy = lookup(env, "NO_PROXY", "no_proxy").value_or("");
    return without_own_converter(std::move(choice));
  }
  if (system && system->enabled) return without_own_converter({system_proxy_for(plain_http ? "http" : "https", system->server), ""});
  return {};
}

}  // namespace tirnel::jsonrpc_client
