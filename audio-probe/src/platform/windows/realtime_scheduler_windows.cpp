#include "platform/windows/realtime_scheduler_windows.h"

#include <windows.h>

#include <avrt.h>
#include <mmsystem.h>

#include <cstdio>

namespace talvora::platform {

bool RealtimeSchedulerWindows::register_pro_audio_thread() {
  // The registration lasts until the thread ends; the handle is never needed again.
  DWORD task_index = 0;
  if (AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index) != nullptr) {
    std::fputs("RT: MMCSS 'Pro Audio' registered\n", stdout);
    std::fflush(stdout);
    return true;
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  std::fputs("RT: MMCSS failed, fallback to TIME_CRITICAL\n", stderr);
  return false;
}

void RealtimeSchedulerWindows::begin_timer_resolution() {
  timeBeginPeriod(1);
}

void RealtimeSchedulerWindows::end_timer_resolution() {
  timeEndPeriod(1);
}

}  // namespace talvora::platform
