// Real-time scheduling of the audio threads on Linux: SCHED_FIFO where the system permits it,
// otherwise the highest ordinary priority. Linux has no global timer resolution to raise.
#pragma once

#include "platform/realtime.h"

namespace talvora::platform {

class RealtimeSchedulerLinux : public RealtimeScheduler {
 public:
  bool register_pro_audio_thread() override;
  void begin_timer_resolution() override {}
  void end_timer_resolution() override {}
};

}  // namespace talvora::platform
