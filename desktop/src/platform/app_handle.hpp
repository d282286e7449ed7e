#pragma once
// The window shell's application handle, as far as the desktop client's managers need it: the
// path resolver that joins a relative path onto the application's resource directory.
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace tirnel::platform {

class AppHandle {
 public:
  explicit AppHandle(std::filesystem::path resource_dir) : resource_dir_(std::move(resource_dir)) {}
  // The running executable's directory, as the shell gives it.
  static AppHandle for_running_executable() { return AppHandle(platform::resource_dir()); }

  const std::filesystem::path& resource_dir() const { return resource_dir_; }

  // `relative` ("a/b/c", '/'-separated) joined component by component onto the resource
  // directory; fails when there is no resource directory or the path would leave it.
  Result<std::filesystem::path> resolve_resource(std::string_view relative) const {
    if (resource_dir_.empty() || !resource_dir_.is_absolute()) return fail("no resource directory");
    std::filesystem::path out = resource_dir_;
    while (!relative.empty()) {
      auto slash = relative.find('/');
      auto part = relative.substr(0, slash);
      relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") return fail("resource path leaves the resource directory");
      out /= std::filesystem::path(std::string(part));
    }
    return out;
  }

 private:
  std::filesystem::path resource_dir_;
};

}  // namespace tirnel::platform
