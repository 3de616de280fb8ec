#include "platform/memory/memory_realtime.h"

#include <cstdio>

namespace talvora::platform {

bool MemoryRealtimeScheduler::register_pro_audio_thread() {
  if (succeeds_.load()) {
    registrations_.fetch_add(1);
    std::fputs("RT: MMCSS 'Pro Audio' registered\n", stdout);
    std::fflush(stdout);
    return true;
  }
  fallbacks_.fetch_add(1);
  std::fputs("RT: MMCSS failed, fallback to TIME_CRITICAL\n", stderr);
  return false;
}

}  // namespace talvora::platform
