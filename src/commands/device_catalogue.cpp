/*
 * Sorts audio outputs by looking for marker words in their lower-cased names, and finds a
 * controller by running that same test over the endpoints in list order until one matches.
 */
#include "commands/device_catalogue.h"

#include "rekordbox_processes.h"

namespace talvora {

namespace {
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
}  // namespace

DeviceClass classify_device_name(std::string_view name) {
  const std::string lower = lower_case_utf8(name);
  // The two flags are tested independently, so a name such as "DDJ HDMI" sets both.
  return DeviceClass{
      contains(lower, "digital") || contains(lower, "hdmi") || contains(lower, "spdif"),
      contains(lower, "ddj") || contains(lower, "flx"),
  };
}

std::optional<std::string> find_controller(platform::AudioSystem& audio) {
  auto endpoints = audio.list_output_endpoints();
  if (!endpoints) return std::nullopt;
  for (const auto& endpoint : endpoints.value()) {
    // An endpoint whose name cannot be read is skipped.
    if (endpoint.friendly_name && classify_device_name(*endpoint.friendly_name).is_controller) {
      return endpoint.friendly_name;
    }
  }
  return std::nullopt;
}

}  // namespace talvora
