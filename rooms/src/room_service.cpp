/*
 * Answers room requests with an HTTP status and JSON, keeping rooms in state_ and opening or
 * closing them at the relays through relays_. Creating a room reserves it, opens it at a relay and
 * then activates it; joining touches the state alone. Rooms that were removed or have expired are
 * closed by maintain(), so a remove request does not wait for a relay. mutex_ guards closing_ and
 * relay_resting_until_, and is not held during calls to the state or a relay.
 */
#include "room_service.h"

#include <sodium.h>

#include <cstdio>
#include <set>

#include "link_proof.h"
#include "memory_room_state.h"

namespace talvora::rooms {
namespace {

// How long create() passes over a relay after a failed open, so that not every request waits for
// it to fail again.
constexpr Clock::duration kSilentRelayRest = std::chrono::seconds(5);

}  // namespace

Reply error_reply(int status, std::string_view message) {
  return Reply{status, nlohmann::json{{"error", message}}};
}

// `settings` is copied into the delegated call, not moved, because the same argument list also
// reads it to build the store, and the order of evaluation is not fixed.
RoomService::RoomService(ServiceSettings settings, RelayLink& relays, RandomSource& random,
                         const TimeSource& time)
    : RoomService(
          settings, relays,
          std::make_unique<MemoryRoomState>(
              settings.relay_addresses.size(), settings.rooms,
              LimitSettings{settings.create_limit, settings.join_limit, settings.request_limit},
              random, time),
          time) {}

// Members are sized from settings_, as the parameter has been moved from. The resting times start
// at the clock's epoch, so no relay begins at rest.
RoomService::RoomService(ServiceSettings settings, RelayLink& relays,
                         std::unique_ptr<RoomState> state, const TimeSource& time)
    : settings_(std::move(settings)),
      relays_(relays),
      time_(time),
      state_(std::move(state)),
      relay_resting_until_(settings_.relay_addresses.size()) {
  // Without a configured secret, each process draws its own. Room keys then change on restart, and
  // instances that share one state must be given the same secret to hand out the same key for a
  // room.
  if (settings_.room_key_secret.empty()) {
    settings_.room_key_secret.resize(protocol::kRoomKeySize);
    randombytes_buf(settings_.room_key_secret.data(), settings_.room_key_secret.size());
  }
}

Reply RoomService::reject(Rejection reason, int status, std::string_view message) {
  counters_.reject(reason);
  return error_reply(status, message);
}

Reply RoomService::unavailable() {
  return reject(Rejection::store_unavailable, 503, kStateUnavailable);
}

// nullopt means the request may go on. When the state cannot answer, the request is refused with
// 503 rather than let through uncounted.
std::optional<Reply> RoomService::over_limit(Limit limit, const std::string& client) {
  const Result<bool> allowed = state_->allow(limit, client);
  if (!allowed) return unavailable();
  if (!*allowed) return reject(Rejection::rate_limited, 429, "too many requests");
  return std::nullopt;
}

std::optional<Reply> RoomService::admit(const std::string& client) {
  return over_limit(Limit::request, client);
}

Reply RoomService::health() const {
  return Reply{200, nlohmann::json{{"status", "ok"}}};
}

Reply RoomService::create(const std::string& client) {
  if (auto refusal = over_limit(Limit::create, client)) return *refusal;
  std::vector<std::size_t> failed_relays;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = time_.now();
    for (std::size_t index = 0; index < relay_resting_until_.size(); ++index) {
      if (relay_resting_until_[index] > now) failed_relays.push_back(index);
    }
  }
  // Least-loaded relay first; one that does not answer is skipped for the next one.
  for (;;) {
    // Each failed open adds a relay to failed_relays, so the loop ends at the latest when none is
    // left. With two relays and the first silent, reserve({}) picks 0, its open fails, and
    // reserve({0}) picks 1.
    Result<Reservation> reservation = state_->reserve(failed_relays);
    if (!reservation) {
      // Errors are told apart by their text, so these strings must match the ones the state
      // returns. Once a relay has been skipped, any other refusal is reported as a relay problem.
      const std::string& message = reservation.error().message;
      if (message == kStateUnavailable) return unavailable();
      if (!failed_relays.empty() || message == "relay unavailable") {
        return reject(Rejection::relay_unavailable, 503, "relay unavailable");
      }
      return reject(Rejection::room_limit, 503, message);
    }
    const RelayRoom relay_room = reservation->relay_room;
    // The relay must acknowledge before activate(), since a reservation cannot be joined until it
    // is active; no one is sent to a room its relay does not know.
    const Status opened = relays_.open_room(relay_room.relay_index, relay_room.room_id);
    if (opened) {
      // A room the state lost meanwhile is closed by whichever instance expires its lease.
      if (!state_->activate(*reservation)) return unavailable();
      counters_.created.fetch_add(1, std::memory_order_relaxed);
      return Reply{201, grant(reservation->code, relay_room)};
    }
    std::fprintf(stderr, "rooms: %s\n", opened.error().message.c_str());
    // Left in place when this fails: the lease expires and the room is swept like any other.
    (void)state_->cancel(*reservation);
    std::lock_guard lock(mutex_);
    relay_resting_until_[relay_room.relay_index] = time_.now() + kSilentRelayRest;
    failed_relays.push_back(relay_room.relay_index);
  }
}

Reply RoomService::join(std::string_view code_text, const std::string& client) {
  // Charged before the code is parsed, so malformed codes use up the join limit too.
  if (auto refusal = over_limit(Limit::join, client)) return *refusal;
  const auto code = normalize_code(code_text);
  if (!code) return reject(Rejection::invalid_code, 400, "invalid room code");
  const Result<JoinResult> result = state_->join(*code);
  if (!result) return unavailable();
  switch (result->outcome) {
    case JoinOutcome::joined:
      counters_.joined.fetch_add(1, std::memory_order_relaxed);
      return Reply{200, grant(*code, result->relay_room)};
    case JoinOutcome::full:
      return reject(Rejection::full, 409, "room is full");
    case JoinOutcome::not_found:
      break;
  }
  return reject(Rejection::not_found, 404, "room not found");
}

// Only a miss is charged to the join limit: polling a live room costs nothing there, while
// guessing codes soon gets 429 instead of 404.
Reply RoomService::status(std::string_view code_text, const std::string& client) {
  const auto code = normalize_code(code_text);
  if (!code) return reject(Rejection::invalid_code, 400, "invalid room code");
  const auto peers = state_->peers(*code);
  if (!peers) return unavailable();
  if (!*peers) {
    if (auto refusal = over_limit(Limit::join, client)) return *refusal;
    return reject(Rejection::not_found, 404, "room not found");
  }
  return Reply{200, nlohmann::json{{"peers", **peers}}};
}

Reply RoomService::remove(std::string_view code_text, const std::string& client) {
  const auto code = normalize_code(code_text);
  if (!code) return reject(Rejection::invalid_code, 400, "invalid room code");
  const auto ended = state_->remove(*code);
  if (!ended) return unavailable();
  if (!*ended) {
    if (auto refusal = over_limit(Limit::join, client)) return *refusal;
    return reject(Rejection::not_found, 404, "room not found");
  }
  {
    // The room is already gone from the state, so the code stops working at once; the relay hears
    // of it from the maintenance thread.
    std::lock_guard lock(mutex_);
    closing_.push_back(**ended);
  }
  wake_.notify_all();
  return Reply{200, nlohmann::json{{"deleted", *code}}};
}

void RoomService::maintain() {
  // When the state is unreachable the sweep waits for the next round; the store reports the
  // outage itself, once.
  auto expired = state_->expire();
  std::deque<RelayRoom> batch;
  {
    std::lock_guard lock(mutex_);
    if (expired) closing_.insert(closing_.end(), expired->begin(), expired->end());
    // Takes the whole queue under the lock and sends the closes without it, so requests can go on
    // queueing. A close that fails is not put back.
    batch.swap(closing_);
  }
  // A relay that missed one close is most likely down: its other closes in this batch are
  // skipped rather than each waiting out the retries. It ends them itself after 12 hours.
  std::set<std::size_t> silent_relays;
  std::size_t skipped = 0;
  // If the batch is for relays 0, 0, 1, 0 and relay 0 is silent, the first close fails, the second
  // and fourth are skipped, and relay 1 still gets its close.
  for (const RelayRoom& ended : batch) {
    if (silent_relays.contains(ended.relay_index)) {
      ++skipped;
      continue;
    }
    const Status closed = relays_.close_room(ended.relay_index, ended.room_id);
    if (!closed) {
      std::fprintf(stderr, "rooms: %s\n", closed.error().message.c_str());
      silent_relays.insert(ended.relay_index);
    }
  }
  if (skipped > 0) {
    std::fprintf(stderr, "rooms: %zu room closes skipped for silent relays\n", skipped);
  }
}

void RoomService::run_maintenance(std::stop_token stop, Clock::duration period) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // Wakes on a stop request, on a queued close or after `period`, which paces the expiry
      // sweep. The predicate also catches a close queued while maintain() ran, whose notification
      // found no one waiting.
      wake_.wait_for(lock, stop, period, [&] { return !closing_.empty(); });
    }
    // A stop ends the loop without another round, so closes still queued are not sent.
    if (stop.stop_requested()) break;
    maintain();
  }
}

// An unreachable state also gives 0; callers that must tell the two apart use counts().
std::size_t RoomService::live_rooms() const {
  const auto counted = state_->counts();
  return counted ? counted->live : 0;
}

Result<RoomCounts> RoomService::counts() const {
  return state_->counts();
}

// The key is derived from the secret and the room number rather than stored, so the creator and
// the joiner get the same one. at() throws if the index lies outside relay_addresses, so that list
// must match the one the state uses.
nlohmann::json RoomService::grant(const std::string& code, const RelayRoom& relay_room) const {
  // Both members get the room key (over this HTTPS answer only): it proves membership on the
  // direct path and to the relay.
  const auto key = protocol::room_key_hex(
      protocol::derive_room_key(settings_.room_key_secret, relay_room.room_id));
  return nlohmann::json{{"code", code},
                        {"relay_addr", settings_.relay_addresses.at(relay_room.relay_index)},
                        {"room_id", relay_room.room_id},
                        {"room_key", std::string(key.begin(), key.end())}};
}

}  // namespace talvora::rooms
