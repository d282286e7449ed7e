#pragma once
// The owner of the tunnel core process (tovan-client-windows): starts it on a freshly written
// configuration file, watches that it came up, stops it, and sweeps away cores left over from
// earlier runs.
//
// One instance per process (`VpnManager::instance()`), never destroyed: a core still running
// when the client ends keeps running, and its configuration file stays, unless a stop ran
// first. Each member sits behind its own mutex, locked for one step only, never across a wait.
// Operations may run on any thread; the blocking ones (process start and end, the sweep's
// taskkill runs, the file work) block the calling thread, the 500 ms and 1 s pauses are timers.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/console.hpp"
#include "common/error.hpp"
#include "platform/app_handle.hpp"
#include "platform/command_runner.hpp"
#include "platform/process.hpp"
#include "vpn_manager/config_writer.hpp"
#include "vpn_manager/vpn_config.hpp"

namespace tirnel::vpn_manager {

namespace net = boost::asio;

// The open temporary configuration file. Letting go of it deletes the file (a failed deletion
// is ignored), then closes the handle.
class ConfigFile {
 public:
  // A new file "<dir>/.tirnel-core-XXXXXX" (six random letters and digits), readable by its
  // owner only: it holds the tunnel token. The name marks it as ours, so a sweep after a run that
  // ended without its teardown can find it. The error is the system's text.
  static Result<ConfigFile> create(const std::filesystem::path& dir);

  ConfigFile(ConfigFile&& o) noexcept;
  ConfigFile& operator=(ConfigFile&& o) noexcept;
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  ~ConfigFile();

  // The whole text from the start of the file; the error is the system's text.
  Result<> write_all(std::string_view text);
  const std::filesystem::path& path() const { return path_; }

 private:
  ConfigFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release();
  int fd_ = -1;
  std::filesystem::path path_;
};

struct VpnManagerOptions {
  std::shared_ptr<platform::CommandRunner> runner;  // runs taskkill; null: the process-wide runner
  std::filesystem::path temp_dir;                   // empty: the system's temporary directory
  Console console = Console::standard();
};

class VpnManager {
 public:
  explicit VpnManager(VpnManagerOptions options = {});
  VpnManager(const VpnManager&) = delete;
  VpnManager& operator=(const VpnManager&) = delete;

  // The process-wide manager, made on first use.
  static VpnManager& instance();

  // Brings a core up for `config` and returns the new connection id (a UUID v4, 36 characters).
  // Failure texts: "已有活跃连接" (a core runs, or another start is under way), "端口 {} 已被占用，
  // 请等待或重启应用", generate_config's text, "创建配置文件失败: {}", "写入配置文件失败: {} at path
  // \"{}\"", find_core_executable's text, "启动tovan客户端失败: {}", "tovan客户端启动失败" (the core
  // ended within 500 ms; everything is cleaned up again). A failure before the core started
  // leaves the members as they were and deletes the file it made.
  net::awaitable<Result<std::string>> start_core(VpnConfig config, std::optional<platform::AppHandle> app);

  // Ends the held core (if any), sweeps leftovers, deletes the configuration file and forgets
  // the connection id. Always succeeds; a failed termination is written to standard error.
  net::awaitable<Result<>> stop_core();

  // Deletes the configuration file of a core that has ended by itself (the file holds the tunnel
  // token, and the exit cleanups stop only a running core). The ended core and the id stay
  // recorded; while the core runs nothing changes.
  void discard_ended_config_file();

  // Ends, with taskkill, every running process whose name contains "tovan-client", whoever
  // started it; pauses 1 s when it ended any; then sweep_stale_config_files. Always succeeds.
  net::awaitable<Result<>> kill_leftover_cores();

  // Deletes our configuration files in the temporary directory (named as ConfigFile names them,
  // regular, the user's own) that no running core was started on and this manager does not hold:
  // those of runs that ended without their teardown. The client's start-up runs it too.
  void sweep_stale_config_files();

  // A core is held and has not ended. An ended core stays held until the next start or stop.
  bool is_running() const;
  // The current connection id, or empty.
  std::optional<std::string> get_connection_id() const;

  // "resources/bin/tovan-client-windows" under the resource directory, else the first of
  // "./tovan-client-windows", "tovan-client-windows", "./tovan-client", "tovan-client" that
  // exists in the working directory, returned as written.
  static Result<std::string> find_core_executable(const std::optional<platform::AppHandle>& app);

  // True when no TCP listener can be opened on 127.0.0.1:`port`. Connections in TIME_WAIT do
  // not count (SO_REUSEADDR, which still refuses a port with a live listener).
  static bool is_port_in_use(std::uint16_t port);

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
  std::filesystem::path temp_dir_;
  Console console_;

  mutable std::mutex process_mutex_;
  std::optional<platform::ChildProcess> process_;
  std::mutex config_file_mutex_;
  std::optional<ConfigFile> config_file_;
  mutable std::mutex connection_id_mutex_;
  std::optional<std::string> connection_id_;

  std::atomic<bool> starting_{false};  // a start_core is between its first step and its end
};

}  // namespace tirnel::vpn_manager
