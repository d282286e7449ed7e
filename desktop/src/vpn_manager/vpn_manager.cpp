#include "vpn_manager/vpn_manager.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "common/uuid.hpp"

namespace tirnel::vpn_manager {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCoreBaseName = "tovan-client";
constexpr std::string_view kConfigFilePrefix = ".tirnel-core-";

bool is_config_file_name(std::string_view name) {
  if (!name.starts_with(kConfigFilePrefix) || name.size() != kConfigFilePrefix.size() + 6) return false;
  for (char c : name.substr(kConfigFilePrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}
constexpr const char* kNoCoreFound = "找不到Windows (tovan-client-windows.exe)平台的tovan客户端程序";

// as_tuple delivers the wait's error as a value, which is dropped here, so a cancelled timer ends
// the pause early instead of throwing.
net::awaitable<void> pause(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

std::string core_file(std::string_view base) { return std::string(base) + platform::kExecutableSuffix; }

// Links are followed; a directory of that name counts as well.
bool exists(const std::string& path) {
  // The error_code overload does not throw for a path that cannot be examined; such a path reads
  // as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The printed copy of the document: the token's value neither shown nor hinted at by its length.
Result<std::string> masked_document(VpnConfig config) {
  // config is a copy, so the token that goes into the real file stays intact.
  config.user_token = "********";
  return generate_config(config);
}

}  // namespace

Result<ConfigFile> ConfigFile::create(const std::filesystem::path& dir) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) return fail("no cryptographic random source");
    std::string name(kConfigFilePrefix);
    for (unsigned char r : random) name += kAlphabet[r % 62];
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return ConfigFile(fd, std::move(path));
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail(std::strerror(EEXIST));
}

// The source's fd_ becomes -1, the mark of an object that holds nothing, so its destructor leaves
// the file alone.
ConfigFile::ConfigFile(ConfigFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

ConfigFile& ConfigFile::operator=(ConfigFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is deleted before the other is taken over. The self-check above keeps
    // an object assigned to itself from deleting its own file.
    release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

ConfigFile::~ConfigFile() { release(); }

void ConfigFile::release() {
  if (fd_ < 0) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  ::close(fd_);
  fd_ = -1;
}

Result<> ConfigFile::write_all(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // pwrite may take fewer bytes than offered, so source and file offset advance together: if 60
    // of 100 bytes are taken, the next call sends 40 from offset 60.
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

VpnManager::VpnManager(VpnManagerOptions options)
    : runner_(options.runner ? std::move(options.runner) : platform::system_command_runner()),
      temp_dir_(std::move(options.temp_dir)),
      console_(std::move(options.console)) {}

VpnManager& VpnManager::instance() {
  static VpnManager* manager = new VpnManager();  // lives until the process ends, never destroyed
  return *manager;
}

net::awaitable<Result<std::string>> VpnManager::start_core(VpnConfig config, std::optional<platform::AppHandle> app) {
  // Two starts at once would both pass the running check and the second would orphan the first
  // core, so an overlapping start is refused like one against a running core.
  if (is_running() || starting_.exchange(true)) co_return fail("已有活跃连接");
  // Clears the flag on every way out, exceptions included. It is declared after the refusal above,
  // so a refused start cannot clear the flag of the one under way.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{starting_};

  // The sweep must precede the probe: a leftover core may be the one holding the port.
  co_await kill_leftover_cores();
  if (is_port_in_use(config.socks_port)) co_return fail(fmt::format("端口 {} 已被占用，请等待或重启应用", config.socks_port));

  auto id = new_uuid_v4();
  if (!id) co_return fail(fmt::format("生成连接ID失败: {}", id.error().message()));
  auto document = generate_config(config);
  if (!document) co_return document.error();
  auto masked = masked_document(config);
  if (!masked) co_return masked.error();
  console_.out("=== Tovan VPN 配置文件 ===");
  console_.out(*masked);
  console_.out("========================");

  std::error_code ec;
  auto dir = temp_dir_.empty() ? std::filesystem::temp_directory_path(ec) : temp_dir_;
  if (ec) co_return fail(fmt::format("创建配置文件失败: {}", ec.message()));
  auto file = ConfigFile::create(dir);
  if (!file) co_return fail(fmt::format("创建配置文件失败: {}", file.error().message()));
  if (auto w = file->write_all(*document); !w)
    co_return fail(fmt::format("写入配置文件失败: {} at path \"{}\"", w.error().message(), file->path().string()));

  // From here a failure returns with `file` still a local, and its destructor removes the file
  // just written.
  auto program = find_core_executable(app);
  if (!program) co_return program.error();
  auto child = platform::ChildProcess::spawn(*program, {"-config", file->path().string()},
                                             {platform::kCreateNoWindow, /*discard_output=*/true});
  if (!child) co_return fail(fmt::format("启动tovan客户端失败: {}", child.error().message()));

  // What a member held before goes now: an earlier core only loses its handle, an earlier file is
  // deleted. The old values are released outside the locks.
  std::optional<platform::ChildProcess> old_process;
  std::optional<ConfigFile> old_file;
  {
    std::lock_guard lock(process_mutex_);
    old_process = std::exchange(process_, std::move(*child));
  }
  old_process.reset();
  {
    std::lock_guard lock(config_file_mutex_);
    old_file = std::exchange(config_file_, std::move(*file));
  }
  old_file.reset();
  {
    std::lock_guard lock(connection_id_mutex_);
    connection_id_ = *id;
  }

  // A core that exits right after its start shows up here. The members are already set by then, so
  // stop_core does the clearing up.
  co_await pause(500ms);
  if (!is_running()) {
    auto stopped = co_await stop_core();
    if (!stopped) co_return stopped.error();
    co_return fail("tovan客户端启动失败");
  }
  co_return *id;
}

net::awaitable<Result<>> VpnManager::stop_core() {
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(process_mutex_);
    // Taking the child out under the lock gives it to this call alone, and is_running() turns
    // false at once. The slow terminate and wait then run without the mutex.
    child = std::exchange(process_, std::nullopt);
  }
  if (child) {
    console_.out("正在关闭tovan进程...");
    if (auto t = child->terminate(); !t) console_.err(fmt::format("关闭tovan进程失败: {}", t.error().message()));
    // Wait for the end before the sweep, which goes by name and could otherwise still find this
    // core.
    child->wait();
    console_.out("tovan进程已关闭");
    child.reset();
  }
  co_await kill_leftover_cores();
  std::optional<ConfigFile> file;
  {
    std::lock_guard lock(config_file_mutex_);
    file = std::exchange(config_file_, std::nullopt);
  }
  file.reset();
  {
    std::lock_guard lock(connection_id_mutex_);
    connection_id_.reset();
  }
  console_.out("VPN连接已断开");
  co_return Result<>{};
}

void VpnManager::discard_ended_config_file() {
  if (is_running()) return;
  // Declared outside the locked block, so the deletion happens on return, after the mutex is
  // released.
  std::optional<ConfigFile> file;
  {
    std::lock_guard lock(config_file_mutex_);
    file = std::exchange(config_file_, std::nullopt);
  }
}

net::awaitable<Result<>> VpnManager::kill_leftover_cores() {
  std::int32_t cleaned = 0;
  for (const auto& p : platform::list_processes()) {
    if (p.name.find(kCoreBaseName) == std::string::npos) continue;
    console_.out(fmt::format("发现残留的tovan进程: PID={}, Name={}", p.pid, p.name));
    auto ran = runner_->run("taskkill", {"/F", "/PID", std::to_string(p.pid)}, platform::kCreateNoWindow);
    if (!ran) continue;
    ++cleaned;
    console_.out(fmt::format("已清理tovan进程: PID={}", p.pid));
  }
  if (cleaned >= 1) {
    console_.out(fmt::format("清理了 {} 个残留的tovan进程", cleaned));
    co_await pause(1s);
  }
  sweep_stale_config_files();
  co_return Result<>{};
}

void VpnManager::sweep_stale_config_files() {
  std::error_code ec;
  auto dir = temp_dir_.empty() ? std::filesystem::temp_directory_path(ec) : temp_dir_;
  if (ec) return;
  std::vector<std::filesystem::path> in_use;
  for (const auto& p : platform::list_processes()) {
    if (p.name.find(kCoreBaseName) == std::string::npos) continue;
    auto args = platform::process_arguments(p.pid);
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "-config") in_use.emplace_back(args[i + 1]);
  }
  {
    std::lock_guard lock(config_file_mutex_);
    if (config_file_) in_use.push_back(config_file_->path());
  }
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (!is_config_file_name(path.filename().string())) continue;
    struct stat st {};
    // Never through a link, and never another user's file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    bool used = false;
    for (const auto& u : in_use) {
      std::error_code same_ec;
      if (u == path || std::filesystem::equivalent(u, path, same_ec)) used = true;
    }
    if (used) continue;
    std::error_code rm_ec;
    std::filesystem::remove(path, rm_ec);
  }
}

bool VpnManager::is_running() const {
  std::lock_guard lock(process_mutex_);
  return process_ && process_->running();
}

std::optional<std::string> VpnManager::get_connection_id() const {
  std::lock_guard lock(connection_id_mutex_);
  return connection_id_;
}

Result<std::string> VpnManager::find_core_executable(const std::optional<platform::AppHandle>& app) {
  if (app) {
    // A resource path that does not resolve or does not exist is no error; the search goes on in
    // the working directory.
    if (auto path = app->resolve_resource("resources/bin/" + core_file("tovan-client-windows")); path) {
      if (exists(path->string())) return path->string();
    }
  }
  for (const std::string& candidate : {"./" + core_file("tovan-client-windows"), core_file("tovan-client-windows"),
                                       "./" + core_file("tovan-client"), core_file("tovan-client")}) {
    // Started as written: a bare name is a path in the working directory, never a search of PATH.
    if (exists(candidate)) return candidate;
  }
  return fail(kNoCoreFound);
}

bool VpnManager::is_port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket the port cannot be tested, so it is reported as busy and the start is
  // refused.
  if (fd < 0) return true;
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The chain stops at the first step that fails, and any failure means busy. The socket is closed
  // either way, so the probe does not keep the port from the core.
  bool busy = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
              ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0;
  ::close(fd);
  return busy;
}

}  // namespace tirnel::vpn_manager
