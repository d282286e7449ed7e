#pragma once
// Runs an external program by name, as the Windows tools (reg, rundll32.exe, powershell.exe,
// taskkill) are run: each argument passed as one argument (no shell), standard input empty,
// standard output and error captured, the caller blocked until the program has ended.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/process.hpp"  // kCreateNoWindow

namespace tirnel::platform {

struct CommandOutput {
  int exit_code = 0;  // 128 + the signal's number when a signal ended it
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The output of a program that ran, whatever its exit code; an error only when it could not
  // be started, carrying the system's text.
  virtual Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                    std::uint32_t creation_flags) = 0;
};

// Finds programs only in `search_path`, in order, so no program of the same name elsewhere on
// the machine is ever run by accident.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(std::vector<std::filesystem::path> search_path);
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                            std::uint32_t creation_flags) override;
  const std::vector<std::filesystem::path>& search_path() const { return search_path_; }

 private:
  std::vector<std::filesystem::path> search_path_;
};

// Where the desktop client's stand-ins for the Windows tools sit: "tools" beside its executable.
std::filesystem::path tools_dir();

// The process-wide runner, searching tools_dir() only.
std::shared_ptr<CommandRunner> system_command_runner();

}  // namespace tirnel::platform
