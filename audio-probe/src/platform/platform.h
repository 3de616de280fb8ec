// The platform services the engine and the commands use, bundled so tests can swap all of them.
#pragma once

#include <memory>

#include "platform/audio_system.h"
#include "platform/process_list.h"
#include "platform/realtime.h"

namespace talvora::platform {

struct Platform {
  std::shared_ptr<AudioSystem> audio;
  std::shared_ptr<ProcessList> processes;
  std::shared_ptr<RealtimeScheduler> realtime;
};

// The backend of the machine we run on (the one place that chooses it).
Platform make_default_platform();

}  // namespace talvora::platform
