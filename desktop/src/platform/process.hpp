#pragma once
// Child processes, the process list and the running executable's directory. On Windows these are
// CreateProcess, TerminateProcess and a Toolhelp snapshot; here a pidfd keeps every signal and
// wait pointed at our own child, never at a process id that may have been reused.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tirnel::platform {

// CREATE_NO_WINDOW: the child gets no console window. Recorded for each start; nothing here
// has consoles.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// What the platform appends to a program's file name (".exe" on Windows).
inline constexpr const char* kExecutableSuffix = "";

struct SpawnOptions {
  std::uint32_t creation_flags = 0;
  bool discard_output = false;  // standard output and error to the null device
};

// A started child. Moving it hands over the pidfd; destroying it closes that handle without
// ending the process.
class ChildProcess {
 public:
  // Starts `program` as given (no search of PATH), with `args` after it, the caller's
  // environment, working directory and standard input. The error is the system's text.
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions options = {});

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  std::uint32_t creation_flags() const { return creation_flags_; }

  // Without waiting: true while the child runs; an ended child or a failed query gives false.
  bool running() const;
  // Ends the child at once. Exit codes cannot be imposed here: the child dies of SIGKILL.
  // A child that has already ended counts as terminated.
  Result<> terminate();
  // Blocks until the child has ended and reaps it; its status is dropped.
  void wait();

 private:
  ChildProcess(pid_t pid, int pidfd, std::uint32_t flags) : pid_(pid), pidfd_(pidfd), creation_flags_(flags) {}
  void close_handle();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint32_t creation_flags_ = 0;
  bool reaped_ = false;
};

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the executable's file name, as a Windows snapshot shows it
};

// A fresh list of the running processes from /proc. Processes that end while it is read, and
// kernel threads, which have no executable, are left out.
std::vector<ProcessEntry> list_processes();

// The arguments a running process was started with, its program first; empty when the process
// has ended or cannot be read.
std::vector<std::string> process_arguments(pid_t pid);

// The directory of the running executable, where the desktop client's resources sit.
std::filesystem::path resource_dir();

}  // namespace tirnel::platform
