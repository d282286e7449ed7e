#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

extern char** environ;

namespace tirnel::platform {
namespace {

#ifndef P_PIDFD
// Tells waitid that the id it gets is a pidfd and not a process id.
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Called by number, so no C library wrapper is needed; like one, syscall returns -1 and sets errno
// on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string system_text(int err) { return std::strerror(err); }

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         SpawnOptions options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.discard_output) {
    // Opened as descriptor 1 and then copied to 2. Both lie below 3, so the closing of higher
    // descriptors spares them.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The core must not inherit our listeners or the open configuration file.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(system_text(rc));
  // Until we reap it, the child's id cannot be reused, so this pidfd is certainly of our child.
  int fd = pidfd_open(pid);
  // Without a pidfd the child could not be tracked, so it is killed and reaped rather than left
  // running while the caller is told that the start failed.
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(system_text(err));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(pid, fd, options.creation_flags);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      creation_flags_(o.creation_flags_),
      reaped_(std::exchange(o.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The handle held so far must go first, or its pidfd would leak when overwritten.
    close_handle();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    creation_flags_ = o.creation_flags_;
    reaped_ = std::exchange(o.reaped_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_handle(); }

void ChildProcess::close_handle() {
  if (pidfd_ < 0) return;
  // A child that has already ended is reaped so it leaves no zombie; a running one is left alone.
  if (!reaped_) {
    // WNOHANG keeps the destructor from blocking on a child that still runs.
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
  ::close(pidfd_);
  pidfd_ = -1;
}

bool ChildProcess::running() const {
  if (pidfd_ < 0 || reaped_) return false;
  pollfd p{pidfd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return false;
  return n == 0;  // the pidfd becomes readable once the process has ended
}

Result<> ChildProcess::terminate() {
  if (pidfd_ < 0 || reaped_) return {};
  // ESRCH means the process is already gone, which is what the caller wanted. The child is not
  // reaped here; that is left to wait() or close_handle().
  if (pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH) return fail(system_text(errno));
  return {};
}

void ChildProcess::wait() {
  if (pidfd_ < 0 || reaped_) return;
  siginfo_t info{};
  // Only an interrupted wait is repeated.
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  // From here on the process id may be reused, and the other methods check this flag before they
  // touch the child.
  reaped_ = true;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // The error_code forms keep a failing read of /proc from throwing; the loop then ends and the
  // entries found so far are returned.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    // Processes are the entries named by digits alone; others, such as "self" or "meminfo", are
    // passed over.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
    std::string name;
    if (!link_ec) {
      name = exe.filename().string();
      constexpr std::string_view kDeleted = " (deleted)";
      // Linux adds this suffix to the link's target once the file has been removed or replaced, so
      // "core (deleted)" is listed as "core".
      if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    } else {
      // Another user's process: its command line still names the program (kernel threads have none).
      std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
      std::string argv0;
      // Arguments in cmdline are separated by NUL bytes, so reading up to the first one gives
      // argv[0].
      std::getline(cmdline, argv0, '\0');
      // Also covers a process that ended in the meantime, whose cmdline can no longer be read.
      if (argv0.empty()) continue;
      name = std::filesystem::path(argv0).filename().string();
    }
    if (name.empty()) continue;
    out.push_back({static_cast<pid_t>(std::stol(id)), std::move(name)});
  }
  return out;
}

std::vector<std::string> process_arguments(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(std::move(arg));
  return args;
}

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back to the working directory; if that fails too, the path is empty, which AppHandle
  // reports as having no resource directory.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace tirnel::platform
