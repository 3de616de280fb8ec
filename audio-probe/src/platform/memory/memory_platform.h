// The whole in-memory platform: clock, process table, audio stack and real-time registration.
#pragma once

#include <memory>

#include "platform/memory/memory_audio_system.h"
#include "platform/memory/memory_clock.h"
#include "platform/memory/memory_process_list.h"
#include "platform/memory/memory_realtime.h"
#include "platform/platform.h"

namespace talvora::platform {

struct MemoryPlatform {
  std::shared_ptr<MemoryClock> clock;
  std::shared_ptr<MemoryProcessList> processes;
  std::shared_ptr<MemoryAudioSystem> audio;
  std::shared_ptr<MemoryRealtimeScheduler> realtime;

  Platform platform() const { return Platform{audio, processes, realtime}; }
};

// An empty world (no endpoints, no processes) on the given clock, real time by default.
MemoryPlatform make_memory_platform(std::shared_ptr<MemoryClock> clock = nullptr);

}  // namespace talvora::platform
