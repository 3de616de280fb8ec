// Scheduling of the audio threads on Windows: MMCSS "Pro Audio", else time-critical priority;
// the process-wide timer at 1 ms for the application's run.
#pragma once

#include "platform/realtime.h"

namespace talvora::platform {

class RealtimeSchedulerWindows : public RealtimeScheduler {
 public:
  bool register_pro_audio_thread() override;
  void begin_timer_resolution() override;
  void end_timer_resolution() override;
};

}  // namespace talvora::platform
