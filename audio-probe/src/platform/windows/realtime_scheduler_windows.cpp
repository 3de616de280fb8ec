#include "platform/windows/realtime_scheduler_windows.h"

#include <windows.h>

#include <avrt.h>
#include <mmsystem.h>

#include <cstdio>

#include "diagnostic_log.h"

namespace talvora::platform {

bool RealtimeSchedulerWindows::register_pro_audio_thread() {
  // The registration lasts until the thread ends; the handle is never needed again.
  DWORD task_index = 0;
  if (AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index) != nullptr) {
    print_diagnostic_text(stdout, "RT: MMCSS 'Pro Audio' registered\n");
    return true;
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  print_diagnostic_text(stderr, "RT: MMCSS failed, fallback to TIME_CRITICAL\n");
  return false;
}

void RealtimeSchedulerWindows::begin_timer_resolution() {
  timeBeginPeriod(1);
}

void RealtimeSchedulerWindows::end_timer_resolution() {
  timeEndPeriod(1);
}

}  // namespace talvora::platform
