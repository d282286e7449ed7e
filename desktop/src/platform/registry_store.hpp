#pragma once
// Our stand-in for the current user's Internet Settings registry key: a small JSON file that
// the stand-in tools (reg, powershell.exe) read and write. Every access takes a lock file, and
// writes replace the file whole, so tools running at once never see half a store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tirnel::platform {

// Overrides the store's path (the tests point it at a temporary file).
inline constexpr const char* kRegistryStoreEnv = "TIRNEL_REGISTRY_STORE";

struct RegistryValue {
  enum class Type { kSz, kDword };
  Type type = Type::kSz;
  std::string text;          // kSz
  std::uint32_t number = 0;  // kDword
  static RegistryValue sz(std::string s) { return {Type::kSz, std::move(s), 0}; }
  static RegistryValue dword(std::uint32_t n) { return {Type::kDword, {}, n}; }
  bool operator==(const RegistryValue&) const = default;
};

class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path path) : path_(std::move(path)) {}
  // $TIRNEL_REGISTRY_STORE, else registry.json in $XDG_STATE_HOME/tirnel or ~/.local/state/tirnel.
  static std::filesystem::path default_path();

  const std::filesystem::path& path() const { return path_; }

  // Value names are matched without regard to ASCII letter case, as the registry does.
  Result<std::optional<RegistryValue>> get(const std::string& name) const;
  Result<std::map<std::string, RegistryValue>> all() const;
  Result<> set(const std::string& name, RegistryValue value);
  Result<bool> remove(const std::string& name);  // false: there was no such value

 private:
  std::filesystem::path path_;
};

}  // namespace tirnel::platform
