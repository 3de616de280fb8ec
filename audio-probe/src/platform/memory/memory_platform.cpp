/*
 * Wires one clock and one process table into the audio system and hands the same objects back, so
 * callers steer the very state it uses.
 */
#include "platform/memory/memory_platform.h"

namespace talvora::platform {

MemoryPlatform make_memory_platform(std::shared_ptr<MemoryClock> clock) {
  MemoryPlatform result;
  result.clock = clock ? std::move(clock) : std::make_shared<RealClock>();
  result.processes = std::make_shared<MemoryProcessList>();
  result.audio = std::make_shared<MemoryAudioSystem>(result.clock, result.processes);
  result.realtime = std::make_shared<MemoryRealtimeScheduler>();
  return result;
}

}  // namespace talvora::platform
