/*
 * Starts, stops and reports a broadcast through the state's broadcaster, and ties it to passwords
 * kept in the state's secret store. A start needs a live session, finds the password, hands over
 * the settings, asks for the first outcome and only then saves a newly typed password. Without
 * broadcast support the same functions still exist and answer with an error, a null or nothing, so
 * callers need no conditional code. Forgetting a saved password works in both builds.
 */
#include "commands/broadcast_commands.h"

#ifdef TALVORA_HAS_BROADCAST
#include "broadcaster.h"
#include "commands/recording_commands.h"
#include "steady_time.h"
#endif

namespace talvora {

using Json = nlohmann::ordered_json;

namespace {

// An empty user and "source" give the same key, so a password saved under one is found under the
// other. start_broadcast applies the same default to the login.
std::string secret_key(const BroadcastServerIdentity& server) {
  return secrets::broadcast_secret_key(server.url, server.mount,
                                       server.user.empty() ? "source" : server.user);
}

}  // namespace

Status forget_broadcast_password(AppState& state, const BroadcastServerIdentity& server) {
  return state.secrets->erase(secret_key(server));
}

#ifdef TALVORA_HAS_BROADCAST

namespace {

// A store that cannot answer counts as no password saved: the status must not fail for it.
bool password_saved(AppState& state, const BroadcastServerIdentity& server) {
  auto saved = state.secrets->load(secret_key(server));
  // Two levels: the store answered, and it had a password.
  return saved && saved->has_value();
}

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
  // Copied before the request's fields are moved into the settings, because the password is saved
  // or looked up under it afterwards.
  const BroadcastServerIdentity identity{request.url, request.mount, request.user};
  // An empty password means none was typed, so the saved one is used.
  const bool typed = !request.password.empty();
  if (!typed) {
    auto saved = state.secrets->load(secret_key(identity));
    // A store that fails and a store with nothing saved give different errors. Unlike in
    // password_saved, a failure here ends the start.
    if (!saved) return saved.error();
    if (!*saved) return Error{kErrorNoSavedPassword};
    request.password = std::move(**saved);
  }
  // Kept only once the server has taken it, so a mistyped password is never remembered.
  std::optional<std::string> to_remember;
  // Taken now because the password itself is moved into the settings below.
  if (typed && request.remember_password) to_remember = request.password;

  broadcast::BroadcastSettings settings;
  settings.link.server = std::move(*server);
  settings.link.mount = std::move(request.mount);
  settings.link.user = request.user.empty() ? "source" : std::move(request.user);
  settings.link.password = std::move(request.password);
  settings.link.format = *format;
  settings.link.bitrate_kbps = request.bitrate_kbps;
  settings.link.name = std::move(request.name);
  settings.link.description = std::move(request.description);
  // Without a room code the number stands in: room 42 gives "Room 42".
  settings.room = request.room_code.empty() ? "Room " + std::to_string(session->room())
                                            : "Room " + request.room_code;
  if (auto started =
          state.broadcaster->start(std::move(settings), steady_now_ns(), session->liveness());
      !started) {
    return started.error();
  }
  const broadcast::BroadcastStatus first = state.broadcaster->first_outcome(wait);
  // An error ends the start only when the broadcast is not live. A live one goes on, and its error
  // is reported in the answer.
  if (!first.live && first.error) return *first.error;
  Json result = status_json(first);
  if (to_remember) {
    // The broadcast goes on when the store fails: the answer says the password was not kept.
    const Status saved = state.secrets->save(secret_key(identity), *to_remember);
    result["password_saved"] = saved.ok();
    if (!saved) result["password_error"] = saved.error().message;
  } else {
    // Nothing was saved this time, but a typed password that was not to be remembered may still
    // have an older one stored.
    result["password_saved"] = password_saved(state, identity);
  }
  return result;
}

Result<Json> stop_broadcast(AppState& state) {
  state.broadcaster->stop();
  // Read after the stop, so the answer shows the state it left.
  return status_json(state.broadcaster->status());
}

Result<Json> broadcast_status(AppState& state,
                              const std::optional<BroadcastServerIdentity>& server) {
  Json result = status_json(state.broadcaster->status());
  // The key is absent, not false, when no server was given.
  if (server) result["password_saved"] = password_saved(state, *server);
  return result;
}

Json broadcast_diagnostics(AppState& state) {
  // The report goes to whoever the DJ sends it to: the server's address stays out.
  Json result = status_json(state.broadcaster->status());
  // A field added to status_json also appears in the report unless it is erased here.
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
Result<Json> broadcast_status(AppState&, const std::optional<BroadcastServerIdentity>&) {
  return Error{kErrorBroadcastUnavailable};
}
Json broadcast_diagnostics(AppState&) {
  // Null marks the section as unavailable without failing the report.
  return Json(nullptr);
}
void end_broadcast(AppState&) {}

#endif

}  // namespace talvora
