/*
 * Forks and execs a program with its stdout and stderr on two pipes, and gathers what it prints
 * into two strings. Output moves only while waitForOutput or wait runs, because both read through
 * pump and nothing drains the pipes in between. The accessors therefore show what has been
 * gathered so far. The exit status is stored when wait reaps the child, and the destructor kills
 * and reaps a child that has no stored status.
 */
#pragma once
// Runs a built binary as a child process for black-box tests: captured output, a bounded wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tirnel::testing {

struct SubprocessOptions {
  std::map<std::string, std::string> env;  // set on top of the test's environment
  std::vector<std::string> unsetEnv;
  std::string cwd;
  int maxOpenFiles = 0;  // RLIMIT_NOFILE for the child; 0 leaves it
};

class Subprocess {
 public:
  using Options = SubprocessOptions;


  Subprocess(std::vector<std::string> argv, Options opts = {}) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the new program. dup2 does not copy that
    // flag, so descriptors 1 and 2 survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
      if (opts.maxOpenFiles > 0) {
        rlimit lim{rlim_t(opts.maxOpenFiles), rlim_t(opts.maxOpenFiles)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
      }
      for (auto& name : opts.unsetEnv) unsetenv(name.c_str());
      for (auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // A failed chdir, setrlimit or exec all reach the parent as exit code 127.
      _exit(127);
    }
    // The parent must give up its write ends, or its reads would never see end of file after the
    // child exits.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~Subprocess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }

  // Reads output until `needle` shows on stdout or the time runs out.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (stdout_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !pump(until)) return stdout_.find(needle) != std::string::npos;
    }
    return true;
  }

  // The exit code (128+signal when killed by one), or nullopt if it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // A child killed by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      // Reading between the checks keeps the child from blocking on a full pipe. Once both
      // descriptors are -1, poll ignores them and this is a plain sleep of at most 20 ms.
      pump(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    // The exit can be noticed before the last output was read, so the pipes are emptied first.
    while (pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
    }
    return status_;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // One round of reading whatever is ready; false once both pipes are at their end.
  bool pump(std::chrono::steady_clock::time_point until) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Clamped at zero because a negative timeout makes poll wait without limit.
    int n = poll(fds, 2, std::max<int>(0, static_cast<int>(left.count())));
    if (n <= 0) return outFd_ >= 0 || errFd_ >= 0;
    bool open = false;
    open |= drain(fds[0], outFd_, stdout_);
    open |= drain(fds[1], errFd_, stderr_);
    return open;
  }
  static bool drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0) return false;
    // A hang-up also leads to a read: it delivers what is still buffered, and a later one returns
    // 0 and closes the descriptor.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
        return false;
      }
      into.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string stdout_, stderr_;
  std::optional<int> status_;
};

}  // namespace tirnel::testing
