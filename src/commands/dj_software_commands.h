// The commands that look at the DJ software: its process, the audio outputs, its installed
// generations and their audio mode. They keep nothing between calls.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "result.h"

namespace talvora {

using Json = nlohmann::ordered_json;

// SystemStatus object.
Result<Json> check_status(const platform::Platform& platform);
// Array of AudioDeviceInfo objects.
Result<Json> get_devices(const platform::Platform& platform);
// Array of RekordboxVersion objects.
Result<Json> get_rekordbox_versions(const platform::Platform& platform);
// True when that generation plays in shared mode.
Result<Json> get_wasapi_mode(const std::string& version, const platform::Platform& platform);
// The message to show.
Result<Json> set_wasapi_mode(bool shared, const std::string& version,
                             const platform::Platform& platform);

}  // namespace talvora
