#include "commands/session_commands.h"

#include "commands/broadcast_commands.h"

namespace talvora {

namespace {

bool stopped_since(const AppState& state, std::uint64_t stops_seen) {
  return state.stop_requests.load(std::memory_order_acquire) != stops_seen;
}

// What an audio thread hands its blocks to: the recorder and, where the build has one, the
// broadcast, each through its own rings.
std::shared_ptr<AudioTap> tap_for(AppState& state, recording::Source source) {
  auto recorder = recording::Recorder::tap(state.recorder, source);
#ifdef TALVORA_HAS_BROADCAST
  return std::make_shared<recording::TeeTap>(
      std::move(recorder), broadcast::Broadcaster::tap(state.broadcaster, source));
#else
  return recorder;
#endif
}

}  // namespace

Status start_b2b(const std::string& relay_text, std::uint32_t room, const std::string& device,
                 AppState& state, const SessionEnvironment& environment,
                 std::optional<std::uint64_t> stops_seen, DirectPathOptions direct) {
  if (!stops_seen) stops_seen = state.stop_requests.load(std::memory_order_acquire);
  auto relay = platform::SocketAddress::parse(relay_text);
  if (!relay) return Error{kErrorInvalidAddress};

  std::lock_guard serialized(state.start_mutex);
  const std::shared_ptr<Session> previous = state.session.get();
  if (previous && previous->alive()) return Error{kErrorSessionActive};
  if (stopped_since(state, *stops_seen)) return Error{kErrorStoppedWhileStarting};
  // A session that lost its device, or a stopped one whose workers may still be finishing
  // (the panel's reconnect stops and starts at once): its workers end before ours start, and
  // its handle closes without a leave.
  if (previous) previous->finish();
  // A recording of the previous session ends with it, before this session's audio can reach it.
  (void)state.recorder->stop();
  end_broadcast(state);

  SessionAudioHooks hooks{tap_for(state, recording::Source::own),
                          tap_for(state, recording::Source::partner), state.partner_level};
  auto session = std::make_shared<Session>(
      SessionSettings{*relay, room, device, environment.platform, environment.workers,
                      environment.runtime, std::move(hooks), direct});
  state.session.set(session);  // get_stats reads "connecting" from here on
  if (auto opened = session->open(); !opened) return opened.error();
  // A stop from here on finds this session: either it comes before the commit, which then
  // fails, or it finds the session complete and stops it (the workers then end at once).
  if (stopped_since(state, *stops_seen)) session->stop();
  if (!session->commit()) return Error{kErrorStoppedWhileStarting};
  session->start_workers();
  return {};
}

void stop(AppState& state) {
  state.stop_requests.fetch_add(1, std::memory_order_acq_rel);
  if (auto session = state.session.get()) session->stop();
  // The recording would end with the session anyway; finishing it here means the next status
  // already names the finished file.
  (void)state.recorder->stop();
  end_broadcast(state);
}

SessionStats get_stats(AppState& state) {
  if (auto session = state.session.get()) return session->stats();
  return SessionStats{};
}

bool end_session(AppState& state, std::chrono::milliseconds limit) {
  stop(state);
  if (auto session = state.session.get()) return session->finish(limit);
  return true;
}

}  // namespace talvora
