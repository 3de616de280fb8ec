/*
 * Raises and restores the scheduling of audio threads and the timer resolution. The MMCSS handle
 * lives in a thread-local variable, so a thread must unregister itself; another thread would find
 * no handle.
 */
#include "platform/windows/realtime_scheduler_windows.h"

#include <avrt.h>
#include <mmsystem.h>

#include <cstdio>

#include "diagnostic_log.h"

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
    print_diagnostic_text(stdout, "RT: MMCSS 'Pro Audio' registered\n");
    return true;
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  print_diagnostic_text(stderr, "RT: MMCSS failed, fallback to TIME_CRITICAL\n");
  return false;
}

void RealtimeSchedulerWindows::unregister_pro_audio_thread() {
  // A thread that never joined, took the priority fallback or has already left holds no handle, so
  // the call does nothing.
  if (mmcss_task == nullptr) return;
  calls_.leave(mmcss_task);
  mmcss_task = nullptr;
}

void RealtimeSchedulerWindows::begin_timer_resolution() {
  // Each call needs a matching timeEndPeriod with the same value, which end_timer_resolution()
  // makes.
  timeBeginPeriod(1);
}

void RealtimeSchedulerWindows::end_timer_resolution() {
  timeEndPeriod(1);
}

}  // namespace talvora::platform
