/*
 * Tasks pass from the accepting thread to the workers through one deque under one mutex, with a
 * condition variable for each direction: enqueue() waits for room, work() waits for a task.
 * shutdown() wakes both sides and joins the workers, which leave only when the queue is empty.
 */
#include "worker_pool.h"

namespace talvora::rooms {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
  threads_.reserve(threads);
  for (std::size_t index = 0; index < threads; ++index) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::enqueue(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  has_room_.wait(lock, [&] { return stopping_ || tasks_.size() < queue_limit_; });
  // Queued tasks still run during shutdown: each owns a socket it must close.
  tasks_.push_back(std::move(task));
  has_task_.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      has_task_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // The wait ended, so an empty queue here means stopping_ is set; while tasks remain, a
      // stopping worker keeps draining them.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    has_room_.notify_one();
    task();
  }
}

}  // namespace talvora::rooms
