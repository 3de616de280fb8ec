/*
 * Runs submitted jobs on detached threads, which take them in the order they were queued. The pool
 * and its threads share one Queue through a shared_ptr, so a thread still busy when the pool is
 * destroyed can come back to the mutex and see the stop flag.
 */
#include "shell/worker_pool.h"

#include <thread>
#include <utility>

namespace talvora::app {

WorkerPool::WorkerPool(unsigned worker_count) {
  for (unsigned i = 0; i < worker_count; ++i) std::thread(serve, queue_).detach();
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->jobs);
  }
  queue_->changed.notify_all();
  // `dropped` is destroyed here, outside the lock: a job's destructor may answer its call.
}

bool WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping) return false;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->changed.notify_one();
  return true;
}

void WorkerPool::serve(std::shared_ptr<Queue> queue) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      // Stopping wins over waiting jobs, so no further job starts once the flag is set.
      if (queue->stopping) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job();
  }
}

}  // namespace talvora::app
