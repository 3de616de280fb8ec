// The commands for recording the set (start_recording, stop_recording, recording_status) and for
// the level the partner is played at (set_partner_level).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "commands/session_commands.h"
#include "recorder.h"
#include "result.h"
#include "state/app_state.h"

namespace talvora {

inline constexpr const char* kErrorNoSession = "no session is running";
inline constexpr const char* kErrorAlreadyRecording = "a recording is already running";

// The user's music folder's "Talvora" folder.
Result<std::filesystem::path> default_recordings_folder();

// Starts recording the running session into a new file of `folder` named by the local time and
// `room_code`. The recording ends with the session. Fails, and leaves the session as it is, when
// no session runs, a recording already does, or the folder or file cannot be made.
Result<recording::RecordingStatus> start_recording(AppState& state, const std::string& room_code,
                                                   const RecordingsFolder& folder);
// Finishes the file; its status says where it is. Fine when nothing records.
recording::RecordingStatus stop_recording(AppState& state);
recording::RecordingStatus recording_status(AppState& state);

// From 0 (silent) to 1 (unity), for the running session and every later one.
void set_partner_level(AppState& state, float level, bool muted);

// "2026-12-16 18-40 ABCD1234": the local date and time, then the room code reduced to ASCII
// letters and digits (at most 16 of them), or "room <number>" when none is left.
std::string recording_base_name(const std::tm& local, const std::string& room_code,
                                std::uint32_t room);

}  // namespace talvora
