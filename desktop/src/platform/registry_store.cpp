/*
 * Keeps named registry values in one JSON file that several processes may use at once. Each public
 * operation takes a lock on a companion file, loads the whole store into a map and looks names up
 * there without regard to case. The changing operations then write the whole map back through a
 * temporary file while still holding the lock. Failures travel back as results, with JSON
 * exceptions caught inside the load and save steps.
 */
#include "platform/registry_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tirnel::platform {
namespace {

using Json = nlohmann::json;
using Values = std::map<std::string, RegistryValue>;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The map is ordered by exact spelling, so its own lookup would miss `proxyenable` when
// `ProxyEnable` is stored; hence the scan.
Values::iterator find_name(Values& values, const std::string& name) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (same_name(it->first, name)) return it;
  return values.end();
}

// Held for one whole read or read-modify-write.
class StoreLock {
 public:
  StoreLock(const std::filesystem::path& store, int how) {
    std::error_code ec;
    // A read of a store that was never written leaves nothing behind.
    if (how == LOCK_SH && store.has_parent_path() && !std::filesystem::exists(store.parent_path(), ec)) {
      // No descriptor is opened and no error is set in this state, so a caller has to ask absent()
      // as well as error() before it relies on the lock.
      absent_ = true;
      return;
    }
    // The error code is not looked at, because a directory that could not be made shows up as a
    // failed open just below.
    if (store.has_parent_path()) std::filesystem::create_directories(store.parent_path(), ec);
    // The lock sits on a file of its own because save() replaces the store by renaming. A lock on
    // the store itself would stay with the old file, and the next process would lock the new one
    // unhindered.
    std::string lock_path = store.string() + ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = fmt::format("open {}: {}", lock_path, std::strerror(errno));
      return;
    }
    while (::flock(fd_, how) != 0) {
      // A signal can interrupt the wait, which is no failure, so the lock is asked for again.
      if (errno == EINTR) continue;
      error_ = fmt::format("lock {}: {}", lock_path, std::strerror(errno));
      return;
    }
  }
  ~StoreLock() {
    // Closing the descriptor releases the lock. The lock file itself stays on disk for the next
    // user.
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }
  bool absent() const { return absent_; }

 private:
  bool absent_ = false;
  int fd_ = -1;
  std::string error_;
};

Result<Values> load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Values{};  // no store yet: no values
  std::stringstream text;
  text << in.rdbuf();
  Values values;
  // Malformed text, a missing key and a type that is not a string all throw here and become one
  // failure that names the store.
  try {
    Json doc = Json::parse(text.str());
    for (const auto& [name, v] : doc.at("values").items()) {
      const auto& type = v.at("type").get_ref<const std::string&>();
      if (type == "REG_DWORD")
        values[name] = RegistryValue::dword(v.at("data").get<std::uint32_t>());
      else if (type == "REG_SZ")
        values[name] = RegistryValue::sz(v.at("data").get<std::string>());
      else
        return fail(fmt::format("{}: value {} has unknown type {}", path.string(), name, type));
    }
  } catch (const Json::exception& e) {
    return fail(fmt::format("{}: {}", path.string(), e.what()));
  }
  return values;
}

Result<> save(const std::filesystem::path& path, const Values& values) {
  Json doc{{"values", Json::object()}};
  for (const auto& [name, v] : values) {
    if (v.type == RegistryValue::Type::kDword)
      doc["values"][name] = {{"type", "REG_DWORD"}, {"data", v.number}};
    else
      doc["values"][name] = {{"type", "REG_SZ"}, {"data", v.text}};
  }
  std::string text;
  // Dumping throws on text that is not valid UTF-8. It runs before any file is opened, so such a
  // value leaves the store as it was.
  try {
    text = doc.dump(2) + "\n";
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // The temporary file lies beside the store, so the rename stays within one file system and swaps
  // the content in one step. The process id keeps the names of different processes apart.
  std::string tmp = fmt::format("{}.{}.tmp", path.string(), ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered data must reach the file before the stream is checked, or a write error would go
    // unnoticed.
    out.flush();
    if (!out) return fail(fmt::format("write {}", tmp));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // The clean-up below may overwrite errno, so it is saved first.
    int e = errno;
    std::remove(tmp.c_str());
    return fail(fmt::format("replace {}: {}", path.string(), std::strerror(e)));
  }
  return {};
}

}  // namespace

std::filesystem::path RegistryStore::default_path() {
  if (const char* p = std::getenv(kRegistryStoreEnv); p && *p) return p;
  std::filesystem::path state;
  // Only an absolute path counts here; a relative one falls through to the home directory.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
    state = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    state = std::filesystem::path(h) / ".local" / "state";
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    state = std::filesystem::path(pw->pw_dir) / ".local" / "state";
  else
    state = ".";  // never a shared directory such as /tmp: the store is the user's own
  return state / "tirnel" / "registry.json";
}

Result<std::optional<RegistryValue>> RegistryStore::get(const std::string& name) const {
  auto values = all();
  if (!values) return values.error();
  auto it = find_name(*values, name);
  // A missing value is a success holding nothing, distinct from a failure to read the store.
  if (it == values->end()) return std::optional<RegistryValue>();
  return std::optional<RegistryValue>(it->second);
}

Result<Values> RegistryStore::all() const {
  // A shared lock lets readers overlap while keeping writers out.
  StoreLock lock(path_, LOCK_SH);
  if (lock.absent()) return Values{};
  if (!lock.error().empty()) return fail(lock.error());
  return load(path_);
}

Result<> RegistryStore::set(const std::string& name, RegistryValue value) {
  // The exclusive lock spans load and save. Otherwise two writers could start from the same values
  // and the later save would undo the earlier one.
  StoreLock lock(path_, LOCK_EX);
  if (!lock.error().empty()) return fail(lock.error());
  auto values = load(path_);
  if (!values) return values.error();
  auto it = find_name(*values, name);
  if (it != values->end())
    it->second = std::move(value);  // a value keeps the spelling of its name, as in the registry
  else
    (*values)[name] = std::move(value);
  return save(path_, *values);
}

Result<bool> RegistryStore::remove(const std::string& name) {
  StoreLock lock(path_, LOCK_EX);
  if (!lock.error().empty()) return fail(lock.error());
  // This calls load() and not all(), which would open the lock file a second time and wait forever
  // for the lock already held here.
  auto values = load(path_);
  if (!values) return values.error();
  auto it = find_name(*values, name);
  if (it == values->end()) return false;
  values->erase(it);
  if (auto saved = save(path_, *values); !saved) return saved.error();
  return true;
}

}  // namespace tirnel::platform
