// The room service's operations as the HTTP layer calls them: each answers a status code and a
// JSON body. Keeps rooms and per-address limits in a RoomState (this process's memory or a
// shared Redis), opens rooms on relays when they are created and closes them when they end.
// Thread-safe; relay round trips happen outside any lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "random_source.h"
#include "rate_limiter.h"
#include "relay_link.h"
#include "room_state.h"
#include "room_store.h"
#include "service_counters.h"
#include "service_limits.h"

namespace talvora::rooms {

struct ServiceSettings {
  std::vector<std::string> relay_addresses;  // the `relay_addr` handed out, one per relay
  RoomLimits rooms;
  RateLimit create_limit = create_rate_limit(defaults::kCreatesPerMinute);
  RateLimit join_limit = join_rate_limit(defaults::kJoinsPerMinute);  // every attempt counts
  RateLimit request_limit = request_rate_limit(defaults::kRequestsPerSecond);
  // The secret the room keys are derived from: the relays' control key, so that a relay derives
  // the same key for its room. Empty: a random one made at start (loopback relays without a
  // key, which then treat proven joins as plain joins).
  std::vector<std::uint8_t> room_key_secret;
};

struct Reply {
  int status = 200;
  nlohmann::json body;
};

Reply error_reply(int status, std::string_view message);

class RoomService {
 public:
  // Rooms and limits in this process.
  RoomService(ServiceSettings settings, RelayLink& relays, RandomSource& random,
              const TimeSource& time);
  // Rooms and limits in `state` (shared with other instances when it is Redis).
  RoomService(ServiceSettings settings, RelayLink& relays, std::unique_ptr<RoomState> state,
              const TimeSource& time);

  // Any request from `client` (a rate_limit_key): the refusal when it is over its request
  // limit (429) or the state cannot be reached (503).
  std::optional<Reply> admit(const std::string& client);

  Reply health() const;
  Reply create(const std::string& client);
  Reply join(std::string_view code_text, const std::string& client);
  // A status or delete for a code that does not exist counts as a join attempt of `client`:
  // guessing codes costs the same whichever path it uses.
  Reply status(std::string_view code_text, const std::string& client);
  Reply remove(std::string_view code_text, const std::string& client);

  // Ends rooms past their deadline and tells the relays about every room that ended.
  void maintain();
  // Calls maintain() every `period` and whenever a room is deleted, until stop is requested.
  void run_maintenance(std::stop_token stop, Clock::duration period);

  std::size_t live_rooms() const;
  Result<RoomCounts> counts() const;
  const ServiceCounters& counters() const { return counters_; }

 private:
  nlohmann::json grant(const std::string& code, const RelayRoom& relay_room) const;
  Reply reject(Rejection reason, int status, std::string_view message);
  Reply unavailable();
  // A failed limit check as its answer; nothing when the request may go on.
  std::optional<Reply> over_limit(Limit limit, const std::string& client);

  ServiceSettings settings_;
  RelayLink& relays_;
  const TimeSource& time_;
  std::unique_ptr<RoomState> state_;
  mutable ServiceCounters counters_;

  mutable std::mutex mutex_;  // guards closing_ and relay_resting_until_
  std::deque<RelayRoom> closing_;
  // A relay that missed an open is left out of new rooms until then, so that creations do not
  // all queue up behind its retries.
  std::vector<TimePoint> relay_resting_until_;
  std::condition_variable_any wake_;
};

}  // namespace talvora::rooms
