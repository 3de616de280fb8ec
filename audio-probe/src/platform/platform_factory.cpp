// The one place that picks the platform backend for the machine we run on.
#include "platform/memory/memory_platform.h"
#include "platform/platform.h"

namespace talvora::platform {

Platform make_default_platform() {
  // No native backend is wired in yet: an in-memory world with two virtual outputs.
  MemoryPlatform memory = make_memory_platform();
  memory.audio->add_endpoint("Memory Output 1");
  memory.audio->add_endpoint("Memory Output 2");
  return memory.platform();
}

}  // namespace talvora::platform
