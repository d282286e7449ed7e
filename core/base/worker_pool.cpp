#include "base/worker_pool.hpp"

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace tovan {
namespace {
thread_local const boost::asio::io_context* runningWorker = nullptr;
}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(threads, 1u);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    // Asio makes a context's reactor (three descriptors) on first use. Made now, running out of
    // descriptors later fails an accept instead of throwing from inside one.
    boost::asio::steady_timer warm(workers_.back()->context);
  }
  for (auto& w : workers_) {
    w->thread = std::thread([ctx = &w->context] {
      runningWorker = ctx;
      ctx->run();
      runningWorker = nullptr;
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

std::vector<boost::asio::any_io_executor> WorkerPool::executors() {
  std::vector<boost::asio::any_io_executor> out;
  for (auto& w : workers_) out.push_back(w->context.get_executor());
  return out;
}

void WorkerPool::stop() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->context.stop();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

bool WorkerPool::RunsAlone(const boost::asio::any_io_executor& ex) {
  auto* io = ex.target<boost::asio::io_context::executor_type>();
  return io && runningWorker && &io->context() == runningWorker;
}

unsigned WorkerPool::DefaultThreads() {
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  // Each worker holds three descriptors: under a tight descriptor limit, fewer workers.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    threads = std::min<rlim_t>(threads, std::max<rlim_t>(lim.rlim_cur / 32, 1));
  return threads;
}

}  // namespace tovan
