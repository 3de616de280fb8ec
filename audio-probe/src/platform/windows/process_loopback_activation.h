// Activation of an IAudioClient that captures what one process and its children play.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>
#include <propidl.h>

#include <cstdint>
#include <string>

#include "platform/windows/com_ptr.h"
#include "platform/windows/core_audio_entry.h"
#include "platform/windows/process_loopback_api.h"
#include "result.h"

namespace talvora::platform::windows {

// Process loopback of `process_id` and every process it started.
AUDIOCLIENT_ACTIVATION_PARAMS process_loopback_params(std::uint32_t process_id);

// The VT_BLOB PROPVARIANT that carries `params` to the activation. It points into `params`,
// which must outlive it; it owns nothing and is never cleared.
PROPVARIANT activation_blob(AUDIOCLIENT_ACTIVATION_PARAMS& params);

// "process loopback capture needs Windows 10 version 2004 (build 19041) or later; this is build N"
std::string needs_windows_2004_text(std::uint32_t build);
// "process loopback activation did not complete within N ms"
std::string activation_timed_out_text(std::chrono::milliseconds limit);

// The entry's activation on the process-loopback device, waited for at most its activation limit.
// The client is activated, not yet initialised. A late completion finds the handler still alive
// (the system holds a reference) and wakes nobody.
Result<ComPtr<IAudioClient>> activate_process_loopback(std::uint32_t process_id,
                                                       const CoreAudioEntry& entry);

}  // namespace talvora::platform::windows
