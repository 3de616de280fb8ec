// The diagnostics command: one object a DJ can copy and send when something does not work. It
// holds the program's version, the system's name and build, the output devices with their mix
// formats, the state of the capture and the playback, the session's figures, the recorder's
// and the last diagnostic lines. No key, password, token, room code or room number: every text
// in it also passes through redact_secrets.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "result.h"
#include "state/app_state.h"

namespace talvora {

// Runs on the calling thread; lists the devices, so it may block like get_devices.
Result<nlohmann::ordered_json> diagnostics(AppState& state, const platform::Platform& platform);

}  // namespace talvora
