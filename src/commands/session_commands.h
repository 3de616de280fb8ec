// The three commands that drive a session: start_b2b, stop, get_stats; and the session's end at
// the process's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "result.h"
#include "session/session.h"
#include "session/session_figures.h"
#include "session/session_workers.h"
#include "state/app_state.h"

namespace asio {
class io_context;
}

namespace talvora {

// The folder recordings are written to; made when missing.
using RecordingsFolder = std::function<Result<std::filesystem::path>()>;

struct SessionEnvironment {
  SessionWorkers workers;
  platform::Platform platform;
  asio::io_context* runtime = nullptr;
  // Where recordings go; none: the user's music folder's "Talvora" folder.
  RecordingsFolder recordings_folder{};
};

inline constexpr const char* kErrorSessionActive = "Ya hay una sesión activa";
inline constexpr const char* kErrorInvalidAddress = "invalid socket address syntax";
inline constexpr const char* kErrorStoppedWhileStarting = "La sesión se detuvo antes de conectar";

// Runs on the async runtime. Null on success, the failure's text otherwise. `stops_seen` is the
// state's stop count when the start was asked for (read on entry when none): a stop after that
// wins, and the start ends with no session. A start that fails leaves no session behind. The
// previous session's workers have ended (or were left behind, reported) before any of this
// session's start.
// `direct` carries the grant's room key (the direct path needs it) and the DJ's choice to stay on
// the relay.
Status start_b2b(const std::string& relay, std::uint32_t room, const std::string& device,
                 AppState& state, const SessionEnvironment& environment,
                 std::optional<std::uint64_t> stops_seen = std::nullopt,
                 DirectPathOptions direct = {});
// Does not wait for the session's workers; finishes the file of a recording.
void stop(AppState& state);
SessionStats get_stats(AppState& state);

// The process's end: stops any session (the leave is sent) and waits at most `limit` for its
// workers; false when one was left running.
bool end_session(AppState& state, std::chrono::milliseconds limit = kWorkerJoinLimit);

}  // namespace talvora
