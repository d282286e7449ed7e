#pragma once
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/app_context.hpp"

namespace tirnel::shell {

inline constexpr int kFatalExitCode = 101;

struct ContextOutcome {
  std::unique_ptr<AppContext> context;
  int exit_code = 0;
};

// Builds the context on a start-up thread with an 8 MiB stack and waits for it; a failure prints
// one line on standard error and gives the fatal exit code.
ContextOutcome build_context_on_startup_thread(const std::function<AppContext()>& build);

// Whether `dri` holds a GPU render node (renderD*); without one WebKit's compositing runs on the
// CPU and redraws the whole window for every animation frame.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tirnel::shell
