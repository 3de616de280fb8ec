// Scheduling of the audio threads on Windows: MMCSS "Pro Audio", else time-critical priority;
// the process-wide timer at 1 ms for the application's run.
#pragma once

#include <windows.h>

#include "platform/realtime.h"

namespace talvora::platform {

// The MMCSS calls; tests replace them to see each registration ended on its own thread.
struct MmcssCalls {
  HANDLE(WINAPI* join)(LPCWSTR task, LPDWORD task_index);
  BOOL(WINAPI* leave)(HANDLE task);
};

class RealtimeSchedulerWindows : public RealtimeScheduler {
 public:
  RealtimeSchedulerWindows();
  explicit RealtimeSchedulerWindows(MmcssCalls calls) : calls_(calls) {}

  bool register_pro_audio_thread() override;
  // AvRevertMmThreadCharacteristics with the handle this thread's registration returned.
  void unregister_pro_audio_thread() override;
  void begin_timer_resolution() override;
  void end_timer_resolution() override;

 private:
  MmcssCalls calls_;
};

}  // namespace talvora::platform
