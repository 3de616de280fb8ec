/*
 * Gathers a snapshot of the program into one JSON object, section by section, and redacts the
 * whole at the end. The session pointer and its stats are fetched once and handed to the capture
 * and render helpers, which turn live counters and a prefixed state text into a state word and a
 * reason. A section with nothing to show holds null, "none" or an error text instead of failing
 * the report, so the command itself returns no error of its own.
 */
#include "commands/diagnostics_command.h"

#include "commands/broadcast_commands.h"
#include "commands/device_catalogue.h"
#include "commands/recording_commands.h"
#include "commands/secret_redaction.h"
#include "commands/session_commands.h"
#include "commands/stats_json.h"
#include "diagnostic_log.h"
#include "lib/app_config.h"
#include "platform/os_version.h"

namespace talvora {

namespace {

using Json = nlohmann::ordered_json;

// Null tells the reader that a text is not known or does not apply, where an empty string would
// leave that open.
Json text_or_null(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

Json os_json() {
  const platform::OsVersion os = platform::os_version();
  Json result = Json::object();
  result["name"] = text_or_null(os.name);
  result["version"] = text_or_null(os.version);
  result["build"] = os.windows_build ? Json(*os.windows_build) : Json(nullptr);
  return result;
}

Json format_json(const platform::EndpointFormat& format) {
  Json result = Json::object();
  result["sample_rate"] = format.sample_rate;
  result["channels"] = format.channels;
  result["bits"] = format.bits_per_sample;
  result["float"] = format.floating_point;
  return result;
}

// Every active output as the platform lists it, with its format; unlike get_devices, an
// unreadable name does not hide the others.
void add_devices(Json& report, platform::AudioSystem& audio) {
  (void)audio.initialize_thread();
  // Stays an empty array when the listing fails; devices_error is then what tells a failure from a
  // machine without outputs.
  Json devices = Json::array();
  auto endpoints = audio.list_output_endpoints();
  if (endpoints) {
    for (const auto& endpoint : *endpoints) {
      Json device = Json::object();
      device["name"] = endpoint.friendly_name ? Json(*endpoint.friendly_name) : Json(nullptr);
      const DeviceClass kind = classify_device_name(endpoint.friendly_name.value_or(""));
      device["is_digital"] = kind.is_digital;
      device["is_controller"] = kind.is_controller;
      auto format = audio.endpoint_format(endpoint);
      // One of format and format_error is null and the other is set, so a device whose format
      // cannot be read still appears with the cause beside it.
      device["format"] = format ? format_json(*format) : Json(nullptr);
      device["format_error"] = format ? Json(nullptr) : Json(format.error().message);
      devices.push_back(std::move(device));
    }
  }
  report["devices"] = std::move(devices);
  report["devices_error"] = endpoints ? Json(nullptr) : Json(endpoints.error().message);
}

// Gives the rest of the text after the prefix, or an empty string when the prefix is absent:
// "rx_error: no device" with "rx_error: " gives "no device". Callers read an empty result as no
// error of their kind.
std::string after_prefix(const std::string& text, const char* prefix) {
  return text.starts_with(prefix) ? text.substr(std::string_view(prefix).size()) : std::string{};
}

Json capture_json(Session* session, const SessionStats& stats) {
  Json capture = Json::object();
  // A pid of 0 stands for no process being captured. The figures are relaxed atomics read one by
  // one, so the pid and the buffer size may come from slightly different moments.
  const std::uint32_t pid =
      session ? session->core().figures.capture.pid.load(std::memory_order_relaxed) : 0;
  const std::uint32_t buffer =
      session ? session->core().figures.capture.buffer_frames.load(std::memory_order_relaxed) : 0;
  const std::string reason = after_prefix(stats.state, kTxErrorPrefix);
  if (session == nullptr) {
    capture["state"] = "none";
  } else if (!session->alive()) {
    // Tested before the pid, because a session that has ended may still hold the last pid in its
    // figures.
    capture["state"] = "stopped";
  } else if (pid != 0) {
    capture["state"] = "capturing";
  } else {
    capture["state"] = "waiting";
  }
  capture["pid"] = pid != 0 ? Json(pid) : Json(nullptr);
  capture["buffer_frames"] = buffer != 0 ? Json(buffer) : Json(nullptr);
  capture["reason"] = text_or_null(reason);
  return capture;
}

// The order of the tests decides the state: a lost device or a receive error wins over a session
// that is no longer alive, so "stopped" appears only when neither explains the end. Without a
// session, just state, device and reason are present.
Json render_json(Session* session, const SessionStats& stats) {
  Json render = Json::object();
  const std::string reason = after_prefix(stats.state, kRxErrorPrefix);
  if (session == nullptr) {
    render["state"] = "none";
    render["device"] = nullptr;
  } else {
    const PlayoutFigures& playout = *session->core().playout_figures;
    const std::uint32_t buffer = playout.buffer_frames.load(std::memory_order_relaxed);
    if (stats.state == kStateDeviceLost) {
      render["state"] = "device_lost";
    } else if (!reason.empty()) {
      render["state"] = "failed";
    } else if (!session->alive()) {
      render["state"] = "stopped";
    } else {
      // A buffer size of 0 means the output has not reported one yet, hence "opening".
      render["state"] = buffer != 0 ? "playing" : "opening";
    }
    render["device"] = session->core().device;
    render["buffer_frames"] = buffer != 0 ? Json(buffer) : Json(nullptr);
    // Multiplying by 1000.0 makes the sum floating point, which keeps fractions of a millisecond:
    // at a rate of 48000, 1000 frames would give about 20.83.
    render["target_ms"] =
        playout.target_frames.load(std::memory_order_relaxed) * 1000.0 / platform::kSampleRate;
    render["dry_runs"] = playout.dry_runs.load(std::memory_order_relaxed);
    render["cut_frames"] = playout.cut_frames.load(std::memory_order_relaxed);
    render["skipped_frames"] = playout.skipped_frames.load(std::memory_order_relaxed);
    // Link frames made up in the ring, and those of them that stood in for a packet too late to
    // wait for: the stats' plc counts such a packet as received when it is played after all.
    render["concealed_packets"] = playout.concealed_frames.load(std::memory_order_relaxed);
    render["stand_ins"] = playout.stand_ins.load(std::memory_order_relaxed);
  }
  render["reason"] = text_or_null(reason);
  return render;
}

// What the recorder does, without its file's path: the file name holds the room code.
Json recording_json(AppState& state) {
  const recording::RecordingStatus status = recording_status(state);
  Json result = Json::object();
  result["recording"] = status.recording;
  result["seconds"] = status.seconds;
  result["dropped_blocks"] = status.dropped_blocks;
  // Says only that there is an error; its text is left out of the report.
  result["failed"] = status.error.has_value();
  return result;
}

// Walks objects and arrays recursively and rewrites each string value in place. Object keys are
// not touched, so a secret must not be used as a key.
void redact_texts(Json& value) {
  if (value.is_string()) {
    value = redact_secrets(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) redact_texts(item);
  }
}

}  // namespace

Result<Json> diagnostics(AppState& state, const platform::Platform& platform) {
  Json report = Json::object();
  report["version"] = config::kVersion;
  report["os"] = os_json();
  add_devices(report, *platform.audio);

  // This shared pointer keeps the session in existence until the report is built, even if the
  // state lets go of it meanwhile; the helpers below get only the raw pointer and rely on that.
  const std::shared_ptr<Session> session = state.session.get();
  const SessionStats stats = get_stats(state);
  if (session) {
    Json link = Json::object();
    link["relay"] = session->core().relay.to_string();
    link["active"] = session->alive();
    link["workers"] = session->active_workers();
    report["session"] = std::move(link);
  } else {
    report["session"] = nullptr;
  }
  report["capture"] = capture_json(session.get(), stats);
  report["render"] = render_json(session.get(), stats);
  report["stats"] = stats_json(stats);
  report["recording"] = recording_json(state);
  report["broadcast"] = broadcast_diagnostics(state);
  report["lines"] = diagnostic_log().lines();
  // Has to follow the last section added: a text put into the report after this call would leave
  // unredacted.
  redact_texts(report);
  return report;
}

}  // namespace talvora
