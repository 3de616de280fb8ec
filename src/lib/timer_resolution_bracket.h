// Holds the system timer at 1 ms for a process's run, however the run is left.
#pragma once

#include "platform/realtime.h"

namespace talvora {

class TimerResolutionBracket {
 public:
  explicit TimerResolutionBracket(platform::RealtimeScheduler* scheduler) : scheduler_(scheduler) {
    if (scheduler_) scheduler_->begin_timer_resolution();
  }
  ~TimerResolutionBracket() {
    if (scheduler_) scheduler_->end_timer_resolution();
  }
  TimerResolutionBracket(const TimerResolutionBracket&) = delete;
  TimerResolutionBracket& operator=(const TimerResolutionBracket&) = delete;

 private:
  platform::RealtimeScheduler* scheduler_;
};

}  // namespace talvora
