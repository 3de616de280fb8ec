#include "commands/session_commands.h"

#include <cstdio>

#include "protocol.h"

namespace talvora {

namespace {

// How long a new session waits for the previous session's workers to notice they are done.
// They look at their flag at least every 30 ms, so this is only reached when one is stuck.
constexpr std::chrono::milliseconds kPreviousWorkersWait{1000};

std::mutex& start_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Undoes a start that failed after it claimed the session: no flag, no state, no handle is left
// behind, so the next start is not refused as a second session.
class StartRollback {
 public:
  explicit StartRollback(AppState& state) : state_(state) {}
  ~StartRollback() {
    if (committed_) return;
    state_.running->store(false, std::memory_order_release);
    state_.generation->advance();
    state_.state->set(kStateDisconnected);
  }
  StartRollback(const StartRollback&) = delete;
  StartRollback& operator=(const StartRollback&) = delete;
  void commit() { committed_ = true; }

 private:
  AppState& state_;
  bool committed_ = false;
};

bool stopped_since(const AppState& state, std::uint64_t stops_seen) {
  return state.stop_requests->load(std::memory_order_acquire) != stops_seen;
}

}  // namespace

Status start_b2b(const std::string& relay_text, std::uint32_t room, const std::string& device,
                 const std::shared_ptr<AppState>& state, const SessionEnvironment& environment,
                 std::optional<std::uint64_t> stops_seen) {
  if (!stops_seen) stops_seen = state->stop_requests->load(std::memory_order_acquire);
  auto relay = platform::SocketAddress::parse(relay_text);
  if (!relay) return Error{kErrorInvalidAddress};

  // Two start calls in flight at once (a double click) must not both pass the one-session check.
  std::lock_guard serialized(start_mutex());
  if (state->running->load(std::memory_order_acquire)) return Error{kErrorSessionActive};
  if (stopped_since(*state, *stops_seen)) return Error{kErrorStoppedWhileStarting};

  // Retire the previous session's workers before any of this one's start: they see a
  // generation that is no longer theirs even if `running` is set again right away.
  const std::uint64_t session = state->generation->advance();
  if (!state->generation->wait_for_workers(kPreviousWorkersWait)) {
    std::fprintf(stderr, "session: %d worker(s) of the previous session still running\n",
                 state->generation->active_workers());
  }

  state->reset_session();
  state->running->store(true, std::memory_order_release);
  state->state->set(kStateConnecting);
  StartRollback rollback(*state);

  // The relay's own address family: an IPv6 relay needs an IPv6 socket.
  auto bound = platform::UdpSocket::bind_any_like(*relay);
  if (!bound) return bound.error();
  platform::UdpSocket original = std::move(bound.value());

  const auto join = protocol::build_join(room);
  if (auto sent = original.send_to(join, *relay); !sent) return sent.error();

  auto tx_handle = original.duplicate();
  if (!tx_handle) return tx_handle.error();
  auto kept_handle = original.duplicate();
  if (!kept_handle) return kept_handle.error();
  auto rx_handle = original.duplicate();
  if (!rx_handle) return rx_handle.error();
  if (auto nonblocking = rx_handle->set_nonblocking(true); !nonblocking) return nonblocking.error();

  state->relay->set(*relay);
  state->room->set(room);
  {
    // `stop` takes this lock too: either it comes first and this start ends here, or it finds
    // the session complete and stops it (workers started below then see a stale generation).
    std::lock_guard lock(*state->socket_mutex);
    if (stopped_since(*state, *stops_seen)) return Error{kErrorStoppedWhileStarting};
    state->socket->reset();
    state->socket->emplace(std::move(kept_handle.value()));
    state->state->set(kStateConnected);
    rollback.commit();
  }

  if (environment.workers.start_tx) {
    TxContext tx{*relay,
                 room,
                 state->running,
                 std::move(tx_handle.value()),
                 state->tx_frames,
                 state->tx_db,
                 state->state,
                 state->generation,
                 session,
                 environment.platform,
                 std::make_unique<SessionToken>(state->running, state->generation, session)};
    if (!environment.workers.start_tx(std::move(tx))) {
      record_worker_failure(*state->state, "tx_error: ", "TX thread spawn");
    }
  }
  if (environment.workers.start_receive && environment.runtime) {
    RxContext rx{device,
                 *relay,
                 room,
                 std::move(rx_handle.value()),
                 state->running,
                 state->rx_frames,
                 state->rx_db,
                 state->latency_ms,
                 state->fec,
                 state->plc,
                 state->state,
                 state->generation,
                 session,
                 environment.platform,
                 std::make_unique<SessionToken>(state->running, state->generation, session)};
    if (!environment.workers.start_receive(std::move(rx), *environment.runtime)) {
      record_worker_failure(*state->state, "rx_error: ", "receive task spawn");
    }
  }
  // `original` closes here; the duplicates handed out stay open.
  return {};
}

void stop(AppState& state) {
  state.stop_requests->fetch_add(1, std::memory_order_acq_rel);
  state.running->store(false, std::memory_order_release);
  state.generation->advance();
  {
    std::lock_guard socket_lock(*state.socket_mutex);
    std::optional<platform::UdpSocket> taken = std::move(*state.socket);
    state.socket->reset();
    if (taken && taken->is_open()) {
      state.relay->with([&](const std::optional<platform::SocketAddress>& relay) {
        if (!relay) return;
        const auto leave = protocol::build_leave(state.room->get());
        (void)taken->send_to(leave, *relay);  // a lost leave is harmless: membership expires
      });
      taken->close();
    }
    state.state->set(kStateDisconnected);
  }
}

SessionStats get_stats(AppState& state) {
  SessionStats stats;
  stats.state = state.state->with([&](std::string& text) {
    if (text == kStateConnected && !state.running->load(std::memory_order_acquire)) {
      text = kStateDeviceLost;
    }
    return text;
  });
  const auto now = AtomicLevel::Clock::now();
  stats.tx_frames = state.tx_frames->load(std::memory_order_relaxed);
  stats.tx_db = state.tx_db->load_fresh(now, kSilenceDb);
  stats.rx_frames = state.rx_frames->load(std::memory_order_relaxed);
  stats.rx_db = state.rx_db->load_fresh(now, kSilenceDb);
  stats.latency_ms = state.latency_ms->get();
  stats.fec = state.fec->load(std::memory_order_relaxed);
  stats.plc = state.plc->load(std::memory_order_relaxed);
  return stats;
}

}  // namespace talvora
