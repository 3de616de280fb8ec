// The commands for the live broadcast (start_broadcast, stop_broadcast, broadcast_status,
// forget_broadcast_password). Their
// answers are JSON here rather than the broadcaster's own status: a build without the broadcast
// (Windows, until its libraries are cross-built) answers every one of them with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"
#include "state/app_state.h"

namespace talvora {

inline constexpr const char* kErrorBroadcastUnavailable =
    "broadcasting is not available in this build";
inline constexpr const char* kErrorNoSavedPassword =
    "no password is saved for this server, mount and user: type it";

// What a remembered password is kept under: a server has one password per mount and user.
struct BroadcastServerIdentity {
  std::string url;
  std::string mount;
  std::string user;  // "source" when empty
};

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
  // Kept in the user's secret store, under the server's identity, once the server took it.
  bool remember_password = false;
};

// Starts broadcasting the running session and waits, at most `wait`, for the server's first
// answer: a refusal (user, password, mount) is the command's error, anything else its status.
// The broadcast ends with the session. An empty password is the one saved for the server's
// identity (an error when none is); the answer's password_saved says whether one is saved now.
Result<nlohmann::ordered_json> start_broadcast(
    AppState& state, BroadcastRequest request,
    std::chrono::milliseconds wait = std::chrono::seconds(5));
// Sends what is left and leaves the server; the status after. Fine when nothing broadcasts.
Result<nlohmann::ordered_json> stop_broadcast(AppState& state);
// {live, connected, seconds, bytes_sent, dropped_blocks, reconnects, error, next_attempt_ms,
// format, url}: url is the listeners' address, without any credential. Given a server's identity,
// also password_saved (whether a password is kept for it; never the password).
Result<nlohmann::ordered_json> broadcast_status(
    AppState& state, const std::optional<BroadcastServerIdentity>& server = std::nullopt);
// Erases the password saved for the server's identity; fine when none is. Every build has it.
Status forget_broadcast_password(AppState& state, const BroadcastServerIdentity& server);
// For the diagnostics report: the figures, without the server's address.
nlohmann::ordered_json broadcast_diagnostics(AppState& state);
// Ends a broadcast with the session it belongs to (start_b2b and stop).
void end_broadcast(AppState& state);

}  // namespace talvora
