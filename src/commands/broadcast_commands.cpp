#include "commands/broadcast_commands.h"

#ifdef TALVORA_HAS_BROADCAST
#include "broadcaster.h"
#include "commands/recording_commands.h"
#include "steady_time.h"
#endif

namespace talvora {

using Json = nlohmann::ordered_json;

#ifdef TALVORA_HAS_BROADCAST

namespace {

Json status_json(const broadcast::BroadcastStatus& status) {
  Json result = Json::object();
  result["live"] = status.live;
  result["connected"] = status.connected;
  result["seconds"] = status.seconds;
  result["bytes_sent"] = status.bytes_sent;
  result["dropped_blocks"] = status.dropped_blocks;
  result["reconnects"] = status.reconnects;
  result["error"] = status.error ? Json(status.error->message) : Json(nullptr);
  result["next_attempt_ms"] =
      status.next_attempt_ms ? Json(*status.next_attempt_ms) : Json(nullptr);
  result["format"] = status.format;
  result["url"] = status.url;
  return result;
}

}  // namespace

Result<Json> start_broadcast(AppState& state, BroadcastRequest request,
                             std::chrono::milliseconds wait) {
  const std::shared_ptr<Session> session = state.session.get();
  if (!session || !session->alive()) return Error{kErrorNoSession};
  const auto format = broadcast::parse_format(request.format);
  if (!format) return Error{"the format must be \"opus\" or \"mp3\""};
  auto server = broadcast::parse_server_url(request.url);
  if (!server) return server.error();

  broadcast::BroadcastSettings settings;
  settings.link.server = std::move(*server);
  settings.link.mount = std::move(request.mount);
  settings.link.user = request.user.empty() ? "source" : std::move(request.user);
  settings.link.password = std::move(request.password);
  settings.link.format = *format;
  settings.link.bitrate_kbps = request.bitrate_kbps;
  settings.link.name = std::move(request.name);
  settings.link.description = std::move(request.description);
  settings.room = request.room_code.empty() ? "Room " + std::to_string(session->room())
                                            : "Room " + request.room_code;
  if (auto started =
          state.broadcaster->start(std::move(settings), steady_now_ns(), session->liveness());
      !started) {
    return started.error();
  }
  const broadcast::BroadcastStatus first = state.broadcaster->first_outcome(wait);
  if (!first.live && first.error) return *first.error;
  return status_json(first);
}

Result<Json> stop_broadcast(AppState& state) {
  state.broadcaster->stop();
  return status_json(state.broadcaster->status());
}

Result<Json> broadcast_status(AppState& state) {
  return status_json(state.broadcaster->status());
}

Json broadcast_diagnostics(AppState& state) {
  // The report goes to whoever the DJ sends it to: the server's address stays out.
  Json result = status_json(state.broadcaster->status());
  result.erase("url");
  result.erase("next_attempt_ms");
  return result;
}

void end_broadcast(AppState& state) {
  state.broadcaster->stop();
}

#else

Result<Json> start_broadcast(AppState&, BroadcastRequest, std::chrono::milliseconds) {
  return Error{kErrorBroadcastUnavailable};
}
Result<Json> stop_broadcast(AppState&) {
  return Error{kErrorBroadcastUnavailable};
}
Result<Json> broadcast_status(AppState&) {
  return Error{kErrorBroadcastUnavailable};
}
Json broadcast_diagnostics(AppState&) {
  return Json(nullptr);
}
void end_broadcast(AppState&) {}

#endif

}  // namespace talvora
