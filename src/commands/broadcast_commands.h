// The commands for the live broadcast (start_broadcast, stop_broadcast, broadcast_status). Their
// answers are JSON here rather than the broadcaster's own status: a build without the broadcast
// (Windows, until its libraries are cross-built) answers every one of them with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"
#include "state/app_state.h"

namespace talvora {

inline constexpr const char* kErrorBroadcastUnavailable =
    "broadcasting is not available in this build";

struct BroadcastRequest {
  std::string url;    // http://host:port or https://host
  std::string mount;  // /live.opus
  std::string user = "source";
  std::string password;  // kept by the broadcaster's sender alone; never in an answer
  std::string format;    // "opus" or "mp3"
  std::uint32_t bitrate_kbps = 128;
  std::string name;
  std::string description;
  std::string room_code;  // in the stream's title; the room's number when empty
};

// Starts broadcasting the running session and waits, at most `wait`, for the server's first
// answer: a refusal (user, password, mount) is the command's error, anything else its status.
// The broadcast ends with the session.
Result<nlohmann::ordered_json> start_broadcast(
    AppState& state, BroadcastRequest request,
    std::chrono::milliseconds wait = std::chrono::seconds(5));
// Sends what is left and leaves the server; the status after. Fine when nothing broadcasts.
Result<nlohmann::ordered_json> stop_broadcast(AppState& state);
// {live, connected, seconds, bytes_sent, dropped_blocks, reconnects, error, next_attempt_ms,
// format, url}: url is the listeners' address, without any credential.
Result<nlohmann::ordered_json> broadcast_status(AppState& state);
// For the diagnostics report: the figures, without the server's address.
nlohmann::ordered_json broadcast_diagnostics(AppState& state);
// Ends a broadcast with the session it belongs to (start_b2b and stop).
void end_broadcast(AppState& state);

}  // namespace talvora
