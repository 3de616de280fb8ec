/*
 * Counts a session's active workers, so a stop can wait for them to end, and returns the shared
 * session values to their disconnected state.
 */
#include "state/app_state.h"

namespace talvora {

void SessionGeneration::worker_started() {
  std::lock_guard lock(mutex_);
  ++active_;
}

void SessionGeneration::worker_ended() {
  {
    std::lock_guard lock(mutex_);
    --active_;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

// False means workers were still active at the timeout; with none active it returns true without
// waiting.
bool SessionGeneration::wait_for_workers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return active_ == 0; });
}

int SessionGeneration::active_workers() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void AppState::reset_session() {
  running->store(false, std::memory_order_release);
  tx_frames->store(0, std::memory_order_relaxed);
  rx_frames->store(0, std::memory_order_relaxed);
  fec->store(0, std::memory_order_relaxed);
  plc->store(0, std::memory_order_relaxed);
  tx_db->store(kSilenceDb);
  rx_db->store(kSilenceDb);
  latency_ms->set(0.0);
  state->set(kStateDisconnected);
  relay->set(std::nullopt);
  room->set(0);
  std::lock_guard lock(*socket_mutex);
  socket->reset();
}

}  // namespace talvora
