/*
 * Stands in for real-time registration: a switch picks the outcome, and each call raises one of
 * two counters and prints the matching line.
 */
#include "platform/memory/memory_realtime.h"

#include <cstdio>

#include "diagnostic_log.h"

namespace talvora::platform {

bool MemoryRealtimeScheduler::register_pro_audio_thread() {
  if (succeeds_.load()) {
    registrations_.fetch_add(1);
    print_diagnostic_text(stdout, "RT: MMCSS 'Pro Audio' registered\n");
    return true;
  }
  fallbacks_.fetch_add(1);
  print_diagnostic_text(stderr, "RT: MMCSS failed, fallback to TIME_CRITICAL\n");
  return false;
}

}  // namespace talvora::platform
