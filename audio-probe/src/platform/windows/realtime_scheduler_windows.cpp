#include "platform/windows/realtime_scheduler_windows.h"

#include <avrt.h>
#include <mmsystem.h>

#include <cstdio>

namespace talvora::platform {

namespace {
// The MMCSS task of the calling thread; one scheduler serves every audio thread.
thread_local HANDLE mmcss_task = nullptr;
}  // namespace

RealtimeSchedulerWindows::RealtimeSchedulerWindows()
    : calls_{AvSetMmThreadCharacteristicsW, AvRevertMmThreadCharacteristics} {}

bool RealtimeSchedulerWindows::register_pro_audio_thread() {
  DWORD task_index = 0;
  if (HANDLE task = calls_.join(L"Pro Audio", &task_index); task != nullptr) {
    mmcss_task = task;
    std::fputs("RT: MMCSS 'Pro Audio' registered\n", stdout);
    std::fflush(stdout);
    return true;
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  std::fputs("RT: MMCSS failed, fallback to TIME_CRITICAL\n", stderr);
  return false;
}

void RealtimeSchedulerWindows::unregister_pro_audio_thread() {
  if (mmcss_task == nullptr) return;
  calls_.leave(mmcss_task);
  mmcss_task = nullptr;
}

void RealtimeSchedulerWindows::begin_timer_resolution() {
  timeBeginPeriod(1);
}

void RealtimeSchedulerWindows::end_timer_resolution() {
  timeEndPeriod(1);
}

}  // namespace talvora::platform
