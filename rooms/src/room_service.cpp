#include "room_service.h"

#include <cstdio>
#include <set>

namespace talvora::rooms {
namespace {

constexpr Clock::duration kLimiterPruneInterval = std::chrono::seconds(30);
constexpr Clock::duration kSilentRelayRest = std::chrono::seconds(5);

}  // namespace

Reply error_reply(int status, std::string_view message) {
  return Reply{status, nlohmann::json{{"error", message}}};
}

RoomService::RoomService(ServiceSettings settings, RelayLink& relays, RandomSource& random,
                         const TimeSource& time)
    : settings_(std::move(settings)),
      relays_(relays),
      time_(time),
      store_(settings_.relay_addresses.size(), settings_.rooms, random),
      create_limiter_(settings_.create_limit),
      join_limiter_(settings_.join_limit),
      request_limiter_(settings_.request_limit),
      relay_resting_until_(settings_.relay_addresses.size()) {}

bool RoomService::allow_request(const std::string& client) {
  std::lock_guard lock(mutex_);
  return request_limiter_.allow(client, time_.now());
}

Reply RoomService::health() const {
  return Reply{200, nlohmann::json{{"status", "ok"}}};
}

Reply RoomService::create(const std::string& client) {
  std::vector<std::size_t> failed_relays;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = time_.now();
    if (!create_limiter_.allow(client, now)) return error_reply(429, "too many requests");
    for (std::size_t index = 0; index < relay_resting_until_.size(); ++index) {
      if (relay_resting_until_[index] > now) failed_relays.push_back(index);
    }
  }
  // Least-loaded relay first; one that does not answer is skipped for the next one.
  for (;;) {
    Result<Reservation> reservation = [&] {
      std::lock_guard lock(mutex_);
      return store_.reserve(failed_relays);
    }();
    if (!reservation) {
      if (!failed_relays.empty()) return error_reply(503, "relay unavailable");
      return error_reply(503, reservation.error().message);
    }
    const RelayRoom relay_room = reservation->relay_room;
    const Status opened = relays_.open_room(relay_room.relay_index, relay_room.room_id);
    std::lock_guard lock(mutex_);
    if (opened) {
      store_.activate(reservation->code, time_.now());
      return Reply{201, grant(reservation->code, relay_room)};
    }
    std::fprintf(stderr, "rooms: %s\n", opened.error().message.c_str());
    store_.cancel(reservation->code);
    relay_resting_until_[relay_room.relay_index] = time_.now() + kSilentRelayRest;
    failed_relays.push_back(relay_room.relay_index);
  }
}

Reply RoomService::join(std::string_view code_text, const std::string& client) {
  std::lock_guard lock(mutex_);
  const TimePoint now = time_.now();
  if (!join_limiter_.allow(client, now)) return error_reply(429, "too many requests");
  const auto code = normalize_code(code_text);
  if (!code) return error_reply(400, "invalid room code");
  const JoinResult result = store_.join(*code, now);
  switch (result.outcome) {
    case JoinOutcome::joined:
      return Reply{200, grant(*code, result.relay_room)};
    case JoinOutcome::full:
      return error_reply(409, "room is full");
    case JoinOutcome::not_found:
      break;
  }
  return error_reply(404, "room not found");
}

Reply RoomService::status(std::string_view code_text, const std::string& client) {
  const auto code = normalize_code(code_text);
  if (!code) return error_reply(400, "invalid room code");
  std::lock_guard lock(mutex_);
  const TimePoint now = time_.now();
  const auto peers = store_.peers(*code, now);
  if (!peers) {
    if (!join_limiter_.allow(client, now)) return error_reply(429, "too many requests");
    return error_reply(404, "room not found");
  }
  return Reply{200, nlohmann::json{{"peers", *peers}}};
}

Reply RoomService::remove(std::string_view code_text, const std::string& client) {
  const auto code = normalize_code(code_text);
  if (!code) return error_reply(400, "invalid room code");
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = time_.now();
    const auto ended = store_.remove(*code, now);
    if (!ended) {
      if (!join_limiter_.allow(client, now)) return error_reply(429, "too many requests");
      return error_reply(404, "room not found");
    }
    closing_.push_back(*ended);
  }
  wake_.notify_all();
  return Reply{200, nlohmann::json{{"deleted", *code}}};
}

void RoomService::maintain() {
  std::deque<RelayRoom> batch;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = time_.now();
    for (const RelayRoom& ended : store_.expire(now)) closing_.push_back(ended);
    // Forgetting idle addresses walks every bucket; once in a while is enough.
    if (now - limiters_pruned_ >= kLimiterPruneInterval) {
      create_limiter_.forget_idle(now);
      join_limiter_.forget_idle(now);
      request_limiter_.forget_idle(now);
      limiters_pruned_ = now;
    }
    batch.swap(closing_);
  }
  // A relay that missed one close is most likely down: its other closes in this batch are
  // skipped rather than each waiting out the retries. It ends them itself after 12 hours.
  std::set<std::size_t> silent_relays;
  std::size_t skipped = 0;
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
      wake_.wait_for(lock, stop, period, [&] { return !closing_.empty(); });
    }
    if (stop.stop_requested()) break;
    maintain();
  }
}

std::size_t RoomService::live_rooms() const {
  std::lock_guard lock(mutex_);
  return store_.live_rooms();
}

nlohmann::json RoomService::grant(const std::string& code, const RelayRoom& relay_room) const {
  return nlohmann::json{{"code", code},
                        {"relay_addr", settings_.relay_addresses.at(relay_room.relay_index)},
                        {"room_id", relay_room.room_id}};
}

}  // namespace talvora::rooms
