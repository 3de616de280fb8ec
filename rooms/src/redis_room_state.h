// Rooms and limits in Redis, shared by every instance pointed at it: each operation is one
// atomic script (redis_scripts.h) over a RedisPool. Deadlines run on Redis's clock, so they
// hold across instances and restarts. Relays are known by their public address: instances
// must be given the same relays, in any order.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "memory_room_state.h"
#include "random_source.h"
#include "redis_pool.h"
#include "room_state.h"

namespace talvora::rooms {

struct RedisStateSettings {
  std::vector<std::string> relay_names;  // the public relay addresses, in --relay order
  RoomLimits rooms;
  LimitSettings limits;
  // A reservation whose instance died before activating it is swept after this.
  std::chrono::milliseconds reservation_lease{std::chrono::seconds(60)};
  // Room keys outlive their deadline by this in Redis; the sweep normally ends them first.
  std::chrono::milliseconds key_grace{std::chrono::minutes(10)};
  RedisTimeouts timeouts;
};

class RedisRoomState final : public RoomState {
 public:
  RedisRoomState(RedisAddress address, RedisStateSettings settings, RandomSource& random);

  // One round trip, for a startup message; the service runs (answering 503) without Redis.
  Status ping();

  Result<bool> allow(Limit limit, const std::string& client) override;
  Result<Reservation> reserve(const std::vector<std::size_t>& skipped) override;
  Status activate(const Reservation& reservation) override;
  Status cancel(const Reservation& reservation) override;
  Result<JoinResult> join(const std::string& code) override;
  Result<std::optional<int>> peers(const std::string& code) override;
  Result<std::optional<RelayRoom>> remove(const std::string& code) override;
  Result<std::vector<RelayRoom>> expire() override;
  Result<RoomCounts> counts() override;

 private:
  std::optional<std::size_t> relay_index(std::string_view name) const;
  std::optional<RelayRoom> relay_room(const redisReply* relay, const redisReply* id) const;

  RedisStateSettings settings_;
  RedisPool pool_;
  std::mutex random_mutex_;
  RandomSource& random_;
};

}  // namespace talvora::rooms
