#pragma once
// Worker threads, each running an io_context of its own. A connection placed on one of them keeps
// its sockets, timers and coroutines there for its whole life, so its completions need no strand
// and no lock, and never hop threads.
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tovan {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);  // at least one
  ~WorkerPool();                          // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  boost::asio::any_io_executor executor(std::size_t i) { return workers_[i]->context.get_executor(); }
  std::vector<boost::asio::any_io_executor> executors();

  // Ends every context and joins its thread; what was still running is dropped. Idempotent.
  void stop();

  // Whether ex is the io_context the calling thread runs as a worker: then nothing else runs on it
  // at the same time and it needs no strand.
  static bool RunsAlone(const boost::asio::any_io_executor& ex);

  // The default size: about one worker per core, within bounds and the descriptor limit.
  static unsigned DefaultThreads();

 private:
  struct Worker {
    boost::asio::io_context context{1};  // one thread: Asio may skip some of its locking
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tovan
