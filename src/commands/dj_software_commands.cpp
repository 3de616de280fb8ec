/*
 * Answers questions about the DJ software and the audio outputs, and switches the audio mode in
 * its settings file. The status and device queries open an audio thread scope before they touch
 * the endpoints. Reading and setting the mode share one loader, which finds the file, reads it and
 * insists on the audio-mode entry, so both fail with the same errors. Setting goes on to edit the
 * text in memory and replace the file.
 */
#include "commands/dj_software_commands.h"

#include "commands/device_catalogue.h"
#include "commands/rekordbox_settings.h"
#include "platform/audio_thread_scope.h"
#include "rekordbox_processes.h"

namespace talvora {

Result<Json> check_status(const platform::Platform& platform) {
  const auto processes = find_rekordbox_processes(*platform.processes);
  // A failed per-thread set-up does not stop the scan.
  const platform::AudioThreadScope thread_scope(*platform.audio);
  // A listing that fails looks the same as no controller here, whereas get_devices answers it with
  // an error.
  const auto controller = find_controller(*platform.audio);

  Json status = Json::object();
  status["rekordbox_running"] = !processes.empty();
  // With several processes running, only the first one found is named.
  status["rekordbox_pid"] = processes.empty() ? Json(nullptr) : Json(processes.front().pid);
  status["controller_detected"] = controller.has_value();
  status["controller_name"] = controller ? Json(*controller) : Json(nullptr);
  return status;
}

Result<Json> get_devices(const platform::Platform& platform) {
  const platform::AudioThreadScope thread_scope(*platform.audio);
  auto endpoints = platform.audio->list_output_endpoints();
  if (!endpoints) return endpoints.error();
  Json devices = Json::array();
  for (const auto& endpoint : endpoints.value()) {
    // One unreadable name fails the whole list; no partial list is answered.
    if (!endpoint.friendly_name) {
      return Error{"the name of output device '" + endpoint.id + "' could not be read"};
    }
    const DeviceClass kind = classify_device_name(*endpoint.friendly_name);
    Json device = Json::object();
    device["name"] = *endpoint.friendly_name;
    device["is_digital"] = kind.is_digital;
    device["is_controller"] = kind.is_controller;
    devices.push_back(std::move(device));
  }
  return devices;
}

Result<Json> get_rekordbox_versions(const platform::Platform&) {
  // Without a roaming folder the answer is this empty array, not an error.
  Json versions = Json::array();
  const auto roaming = roaming_folder();
  if (!roaming) return versions;
  struct Generation {
    const char* id;
    const char* label;
    const char* folder;
  };
  // The ids are what the mode commands take as `version`. A generation counts as present when its
  // settings file exists, whether or not the program itself is installed.
  for (const Generation& generation : {Generation{"6", "rekordbox 6/7", "rekordbox6"},
                                       Generation{"5", "rekordbox 5", "rekordbox"}}) {
    // Selects the overload that does not throw; a path that cannot be examined counts as absent.
    std::error_code ignored;
    if (std::filesystem::exists(*roaming / "Pioneer" / generation.folder / "rekordbox3.settings",
                                ignored)) {
      Json entry = Json::object();
      entry["id"] = generation.id;
      entry["label"] = generation.label;
      versions.push_back(std::move(entry));
    }
  }
  return versions;
}

namespace {

struct WasapiSettings {
  std::filesystem::path path;
  std::string text;
};

// The generation's settings file, read whole; it must hold the audio-mode entry.
Result<WasapiSettings> read_wasapi_settings(const std::string& version) {
  // Any version other than "5" leads to the rekordbox6 folder, so an unknown id is not rejected.
  const auto path = rekordbox_settings_path(version);
  if (!path) return Error{"rekordbox3.settings no encontrado"};
  auto text = read_settings_text(*path);
  if (!text) return text.error();
  if (!has_wasapi_entry(*text)) {
    return Error{"WasapiExclusive no encontrado en settings"};
  }
  return WasapiSettings{*path, std::move(text.value())};
}

}  // namespace

Result<Json> get_wasapi_mode(const std::string& version, const platform::Platform&) {
  auto settings = read_wasapi_settings(version);
  if (!settings) return settings.error();
  // False means that the shared form was not found, which also covers an entry written in neither
  // known form.
  return Json(wasapi_shared(settings->text));
}

Result<Json> set_wasapi_mode(bool shared, const std::string& version,
                             const platform::Platform& platform) {
  // rekordbox rewrites its settings when it quits, so the file is only touched while it is closed.
  if (!find_rekordbox_processes(*platform.processes).empty()) {
    return Error{"Cierra rekordbox antes de cambiar el modo de audio"};
  }
  // Read only after the check above, so that the edit starts from what rekordbox left behind on
  // quitting.
  auto settings = read_wasapi_settings(version);
  if (!settings) return settings.error();
  const std::string mode = shared ? "shared" : "exclusive";
  const auto edited = with_wasapi_mode(settings->text, shared);
  // No entry of the other mode means there is nothing to switch: the file is not written, and the
  // answer is a message, not an error.
  if (!edited) return Json("Ya esta en modo " + mode);
  auto written = replace_settings_file(settings->path, *edited);
  if (!written) return written.error();
  return Json("Modo " + mode + " activado. Abre rekordbox para aplicar.");
}

}  // namespace talvora
