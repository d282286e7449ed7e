#include "shell/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <iostream>

namespace tirnel::shell {

namespace {

struct StartupJob {
  const std::function<AppContext()>* build;
  std::unique_ptr<AppContext> context;
  bool failed = false;
};

void* startupThread(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  // An exception leaving a thread's start routine would end the process, so it becomes a flag
  // instead.
  try {
    job->context = std::make_unique<AppContext>((*job->build)());
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

ContextOutcome build_context_on_startup_thread(const std::function<AppContext()>& build) {
  StartupJob job{&build, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, startupThread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    return {nullptr, kFatalExitCode};
  }
  pthread_setname_np(thread, "build-context");
  // `job` lives on this stack, so the join must come before it is read or goes out of scope.
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::cerr << "the generated application context failed during its creation" << std::endl;
    return {nullptr, kFatalExitCode};
  }
  return {std::move(job.context), 0};
}

bool has_gpu_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace tirnel::shell
