#pragma once
// The saved system-proxy values, and their copy on disk. The copy outlives a run that ended
// without its teardown (a crash, kill -9, power loss), so the next start can put the user's
// values back. It is the user's own data: owner-only, replaced whole, never half written.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tirnel::proxy_manager {

// The Internet Settings as set_system_proxy found them. An absent text is a value that was
// missing, empty or could not be read.
struct SavedProxySettings {
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
  bool proxy_enable = false;         // ProxyEnable read as "0x1"
  bool proxy_enable_absent = false;  // there was no ProxyEnable (the proxy was off): deleted on restore
  bool operator==(const SavedProxySettings&) const = default;
};

// saved-proxy.json in the client's state folder: beside the stand-in registry's store, in
// $XDG_STATE_HOME/tirnel or ~/.local/state/tirnel.
std::filesystem::path default_record_path();

// Writes `settings` to a new owner-only file beside `path` and renames it over `path`.
Result<> write_record(const std::filesystem::path& path, const SavedProxySettings& settings);
// Empty when there is no record; an error when there is one that cannot be read.
Result<std::optional<SavedProxySettings>> read_record(const std::filesystem::path& path);
// A record that is not there is no failure.
void remove_record(const std::filesystem::path& path);

}  // namespace tirnel::proxy_manager
