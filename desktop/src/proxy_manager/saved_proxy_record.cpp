#include "proxy_manager/saved_proxy_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/registry_store.hpp"

namespace tirnel::proxy_manager {
namespace {

using Json = nlohmann::json;

// A record larger than this is not one of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::optional<std::string> read_text(const Json& doc, const char* key) {
  const Json& v = doc.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

Result<> write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::filesystem::path default_record_path() {
  return platform::RegistryStore::default_path().parent_path() / "saved-proxy.json";
}

Result<> write_record(const std::filesystem::path& path, const SavedProxySettings& settings) {
  Json doc{{"proxy_server", text_or_null(settings.proxy_server)},
           {"proxy_override", text_or_null(settings.proxy_override)},
           {"proxy_enable", settings.proxy_enable},
           {"proxy_enable_absent", settings.proxy_enable_absent}};
  std::string text;
  try {
    text = doc.dump() + "\n";
  } catch (const Json::exception& e) {  // a value that is not UTF-8
    return fail(fmt::format("write {}: {}", path.string(), e.what()));
  }
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(fmt::format("create {}: {}", tmp, std::strerror(errno)));
  auto written = write_whole(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  ::close(fd);
  if (written && std::rename(tmp.c_str(), path.c_str()) != 0) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", path.string(), written.error().message()));
  }
  return {};
}

Result<std::optional<SavedProxySettings>> read_record(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SavedProxySettings>();
    return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxRecordBytes)
    return fail(fmt::format("{}: not a record", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    Json doc = Json::parse(text.str());
    SavedProxySettings s;
    s.proxy_server = read_text(doc, "proxy_server");
    s.proxy_override = read_text(doc, "proxy_override");
    s.proxy_enable = doc.at("proxy_enable").get<bool>();
    s.proxy_enable_absent = doc.at("proxy_enable_absent").get<bool>();
    return std::optional<SavedProxySettings>(std::move(s));
  } catch (const Json::exception& e) {
    return fail(fmt::format("{}: {}", path.string(), e.what()));
  }
}

void remove_record(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace tirnel::proxy_manager
