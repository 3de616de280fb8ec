// A few threads for page calls that may block (process scan, device enumeration), so the window's
// thread never waits on them. The threads are detached: closing the window must not wait for a
// call that is still running; each job holds what it uses.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace talvora::app {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned worker_count);
  ~WorkerPool();  // stops taking jobs; queued jobs are dropped, running ones finish on their own
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is stopping; the job is then destroyed without running.
  bool submit(std::function<void()> job);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  static void serve(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace talvora::app
