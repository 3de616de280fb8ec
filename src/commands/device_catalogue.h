// Classification of output device names and the scans behind check_status and get_devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_system.h"

namespace talvora {

struct DeviceClass {
  bool is_digital = false;
  bool is_controller = false;
};

// Plain substring tests on the lower-cased name: "digital", "hdmi", "spdif" mark a digital
// output; "ddj", "flx" a DJ controller.
DeviceClass classify_device_name(std::string_view name);

// The first active output whose name marks a controller, as read; none when there is none or
// the endpoints cannot be listed.
std::optional<std::string> find_controller(platform::AudioSystem& audio);

}  // namespace talvora
