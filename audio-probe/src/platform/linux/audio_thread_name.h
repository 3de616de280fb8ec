// Names the calling audio thread (as top -H and /proc/<pid>/task/*/comm show it), unless
// someone already gave it a name of its own.
#pragma once

namespace talvora::platform {

void name_audio_thread(const char* name);

}  // namespace talvora::platform
