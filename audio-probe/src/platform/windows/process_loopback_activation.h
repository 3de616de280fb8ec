// Activation of an IAudioClient that captures what one process and its children play.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>
#include <propidl.h>

#include <cstdint>

#include "platform/windows/com_ptr.h"
#include "platform/windows/process_loopback_api.h"
#include "result.h"

namespace talvora::platform::windows {

// Process loopback of `process_id` and every process it started.
AUDIOCLIENT_ACTIVATION_PARAMS process_loopback_params(std::uint32_t process_id);

// The VT_BLOB PROPVARIANT that carries `params` to the activation. It points into `params`,
// which must outlive it; it owns nothing and is never cleared.
PROPVARIANT activation_blob(AUDIOCLIENT_ACTIVATION_PARAMS& params);

// ActivateAudioInterfaceAsync on the process-loopback device, waited for without a time limit.
// The client is activated, not yet initialised.
Result<ComPtr<IAudioClient>> activate_process_loopback(std::uint32_t process_id);

}  // namespace talvora::platform::windows
