#include "shell/win32/ui_thread_queue.h"

#include <utility>

namespace talvora::app {

void UiThreadQueue::attach(HWND window) {
  std::lock_guard lock(mutex_);
  window_ = window;
  if (!jobs_.empty()) PostMessageW(window_, kWakeMessage, 0, 0);
}

void UiThreadQueue::detach() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    closed_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a job's captures may post again while they go.
}

void UiThreadQueue::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  const bool wake = jobs_.empty() && window_;
  jobs_.push_back(std::move(job));
  if (wake) PostMessageW(window_, kWakeMessage, 0, 0);
}

void UiThreadQueue::run_pending() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(jobs_);
  }
  for (auto& job : ready) job();
}

UiPoster UiThreadQueue::poster(const std::shared_ptr<UiThreadQueue>& queue) {
  return [queue](std::function<void()> job) { queue->post(std::move(job)); };
}

}  // namespace talvora::app
