// The one place that picks the platform backend for the machine we run on.
#include "platform/memory/memory_platform.h"
#include "platform/platform.h"

#if TALVORA_HAS_LINUX_BACKEND
#include "platform/linux/audio_system_pulseaudio.h"
#include "platform/linux/process_list_proc.h"
#include "platform/linux/realtime_scheduler_linux.h"
#endif
#if TALVORA_HAS_WINDOWS_BACKEND
#include "platform/windows/audio_system_wasapi.h"
#include "platform/windows/process_list_toolhelp.h"
#include "platform/windows/realtime_scheduler_windows.h"
#endif

namespace talvora::platform {

Platform make_default_platform() {
#if TALVORA_HAS_LINUX_BACKEND
  return Platform{std::make_shared<AudioSystemPulseAudio>(), std::make_shared<ProcessListProc>(),
                  std::make_shared<RealtimeSchedulerLinux>()};
#elif TALVORA_HAS_WINDOWS_BACKEND
  return Platform{std::make_shared<AudioSystemWasapi>(), std::make_shared<ProcessListToolhelp>(),
                  std::make_shared<RealtimeSchedulerWindows>()};
#else
  // No native backend on this system: an in-memory world with two virtual outputs.
  MemoryPlatform memory = make_memory_platform();
  memory.audio->add_endpoint("Memory Output 1");
  memory.audio->add_endpoint("Memory Output 2");
  return memory.platform();
#endif
}

}  // namespace talvora::platform
