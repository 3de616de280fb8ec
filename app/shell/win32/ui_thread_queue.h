// Jobs for the window's thread, posted from any thread. A window message wakes the thread; the
// jobs themselves wait in this queue, so none is lost to a modal loop (moving or resizing the
// window) and none leaks when the window is gone.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/page_call_router.h"

namespace talvora::app {

class UiThreadQueue {
 public:
  // The message the window receives when jobs are waiting; its handler calls run_pending().
  static constexpr UINT kWakeMessage = WM_APP + 1;

  // Jobs posted before attach() wait for it.
  void attach(HWND window);
  // After this, posted jobs are dropped; queued ones are destroyed without running.
  void detach();

  void post(std::function<void()> job);
  void run_pending();

  // A poster that keeps the queue alive: replies may arrive after the window is gone.
  static UiPoster poster(const std::shared_ptr<UiThreadQueue>& queue);

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  HWND window_ = nullptr;
  bool closed_ = false;
};

}  // namespace talvora::app
