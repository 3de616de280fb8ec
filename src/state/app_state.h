// The process-wide state the session commands share: the current session (or the last one, whose
// figures get_stats goes on reading after a stop), what keeps starts and stops in order, the
// set's recorder, its broadcaster (where the build has one), the level the partner is played at
// and the store of remembered passwords.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "gain_ramp.h"
#include "recorder.h"
#ifdef TALVORA_HAS_BROADCAST
#include "broadcaster.h"
#endif
#include "secrets/secret_store.h"
#include "session/session.h"
#include "state/locked.h"

namespace talvora {

struct AppState {
  // Replaced by each start; none before the first.
  Locked<std::shared_ptr<Session>> session{nullptr};
  // One start at a time: two starts in flight (a double click) must not both pass the
  // one-session check.
  std::mutex start_mutex;
  // Counts stop calls, so that a start still queued can tell that a stop came after it was asked
  // for (the stop wins).
  std::atomic<std::uint64_t> stop_requests{0};
  // Made once: its rings are the audio threads' hand-off, made before any audio thread runs.
  const std::shared_ptr<recording::Recorder> recorder = std::make_shared<recording::Recorder>();
#ifdef TALVORA_HAS_BROADCAST
  // Made once, like the recorder: the live broadcast's own hand-off.
  const std::shared_ptr<broadcast::Broadcaster> broadcaster =
      std::make_shared<broadcast::Broadcaster>();
#endif
  const std::shared_ptr<LevelSetting> partner_level = std::make_shared<LevelSetting>();
  // Where remembered passwords are kept: set once to the user's store by the program before the
  // first command; tests keep this one.
  std::shared_ptr<secrets::SecretStore> secrets = std::make_shared<secrets::MemorySecretStore>();
};

}  // namespace talvora
