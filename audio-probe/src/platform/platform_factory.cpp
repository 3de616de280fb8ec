// The one place that picks the platform backend for the machine we run on.
#include "platform/memory/memory_platform.h"
#include "platform/platform.h"

#if TALVORA_HAS_LINUX_BACKEND
#include "platform/linux/audio_system_pulseaudio.h"
#include "platform/linux/process_list_proc.h"
#include "platform/linux/realtime_scheduler_linux.h"
#endif

namespace talvora::platform {

Platform make_default_platform() {
#if TALVORA_HAS_LINUX_BACKEND
  return Platform{std::make_shared<AudioSystemPulseAudio>(), std::make_shared<ProcessListProc>(),
                  std::make_shared<RealtimeSchedulerLinux>()};
#else
  // No native backend on this system: an in-memory world with two virtual outputs.
  MemoryPlatform memory = make_memory_platform();
  memory.audio->add_endpoint("Memory Output 1");
  memory.audio->add_endpoint("Memory Output 2");
  return memory.platform();
#endif
}

}  // namespace talvora::platform
