// The three commands that drive a session: start_b2b, stop, get_stats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/session_workers.h"
#include "result.h"
#include "state/app_state.h"

namespace asio {
class io_context;
}

namespace talvora {

struct SessionStats {
  std::uint64_t tx_frames = 0;
  float tx_db = 0.0f;
  std::uint64_t rx_frames = 0;
  float rx_db = 0.0f;
  double latency_ms = 0.0;
  std::uint64_t fec = 0;
  std::uint64_t plc = 0;
  std::string state;
};

struct SessionEnvironment {
  SessionWorkers workers;
  platform::Platform platform;
  asio::io_context* runtime = nullptr;
};

inline constexpr const char* kErrorSessionActive = "Ya hay una sesión activa";
inline constexpr const char* kErrorInvalidAddress = "invalid socket address syntax";
inline constexpr const char* kErrorStoppedWhileStarting = "La sesión se detuvo antes de conectar";

// Runs on the async runtime. Null on success, the failure's text otherwise. `stops_seen` is the
// state's stop count when the start was asked for (read on entry when none): a stop after that
// wins, and the start ends with no session. A start that fails leaves no session behind.
Status start_b2b(const std::string& relay, std::uint32_t room, const std::string& device,
                 const std::shared_ptr<AppState>& state, const SessionEnvironment& environment,
                 std::optional<std::uint64_t> stops_seen = std::nullopt);
void stop(AppState& state);
SessionStats get_stats(AppState& state);

}  // namespace talvora
