/*
 * Runs a program found in the search path and collects what it writes. The order in run matters:
 * the pipes are made first, the child is spawned onto them, the parent drops its write ends, reads
 * both streams to their end and only then waits for the exit status.
 */
#include "platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

extern char** environ;

namespace tirnel::platform {
namespace {

// Both pipes are read together so a child filling one of them never stalls.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      // A signal handler interrupted the wait; nothing was lost, so poll again.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup counts as ready too, because only a read that returns 0 shows that the buffered
      // output has been used up.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open;
        continue;
      }
      into[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

SystemCommandRunner::SystemCommandRunner(std::vector<std::filesystem::path> search_path)
    : search_path_(std::move(search_path)) {}

Result<CommandOutput> SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                                               std::uint32_t /*creation_flags: no consoles here*/) {
  std::filesystem::path found;
  // A name containing '/' skips the search and ends as not found, so a path cannot lead outside
  // search_path_.
  if (program.find('/') == std::string::npos) {
    for (const auto& dir : search_path_) {
      auto candidate = dir / program;
      // Directories usually pass the X_OK check as well, hence the second test.
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (found.empty()) return fail(std::strerror(ENOENT));

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // close may overwrite errno, so it is saved before the first pipe is released.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child copies without the close-on-exec flag, so these two outlive the exec
  // while the pipe's own descriptors do not.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv_text{found.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must not change from here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, found.c_str(), &actions, nullptr, argv.data(), environ);
  // The write ends are closed next: while the parent held them, read_both would never see the end
  // of either stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(std::strerror(rc));
  }
  CommandOutput result;
  read_both(out[0], err[0], result.out, result.err);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path tools_dir() { return resource_dir() / "tools"; }

std::shared_ptr<CommandRunner> system_command_runner() {
  // Built on the first call and shared afterwards; tools_dir() is evaluated just that once.
  static const auto runner = std::make_shared<SystemCommandRunner>(std::vector<std::filesystem::path>{tools_dir()});
  return runner;
}

}  // namespace tirnel::platform
