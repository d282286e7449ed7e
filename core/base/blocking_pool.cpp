#include "base/blocking_pool.hpp"

#include <system_error>

namespace tovan {

struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> exited;  // idle threads that left, to be joined
  std::size_t maxThreads = 0;
  std::size_t live = 0;
  std::size_t idle = 0;
  Clock::duration idleExit{};
  bool stopping = false;

  void joinExited(std::unique_lock<std::mutex>&) {
    for (auto id : exited) {
      for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->get_id() != id) continue;
        it->join();  // it has left its loop, so this returns at once
        threads.erase(it);
        break;
      }
    }
    exited.clear();
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool woken = ready.wait_for(lock, idleExit, [this] { return stopping || !jobs.empty(); });
      --idle;
      if (stopping || !woken) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
    --live;
    if (!stopping) exited.push_back(std::this_thread::get_id());
  }
};

BlockingPool::BlockingPool(std::size_t maxThreads, Clock::duration idleExit)
    : shared_(std::make_shared<Shared>()) {
  shared_->maxThreads = std::max<std::size_t>(maxThreads, 1);
  shared_->idleExit = idleExit;
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    shared_->jobs.clear();
    threads = std::move(shared_->threads);
  }
  shared_->ready.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mu);
  shared_->joinExited(lock);
  shared_->jobs.push_back(std::move(job));
  // Every queued call gets a thread of its own while the bound allows.
  if (shared_->idle < shared_->jobs.size() && shared_->live < shared_->maxThreads) {
    try {
      shared_->threads.emplace_back([s = shared_] { s->work(); });
      ++shared_->live;
    } catch (const std::system_error&) {
      // No thread to be had. With none left to pick the call up, it runs here rather than never.
      if (shared_->live == 0) {
        auto inline_job = std::move(shared_->jobs.back());
        shared_->jobs.pop_back();
        lock.unlock();
        inline_job();
        return;
      }
    }
  }
  lock.unlock();
  shared_->ready.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live;
}

}  // namespace tovan
