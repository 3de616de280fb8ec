// Rooms and limits in this process: a RoomStore and three RateLimiters under one lock, on the
// service's clock. Lost on restart; the default, needing nothing else running.
#pragma once

#include <mutex>

#include "clock.h"
#include "rate_limiter.h"
#include "room_state.h"
#include "service_limits.h"

namespace talvora::rooms {

struct LimitSettings {
  RateLimit create = create_rate_limit(defaults::kCreatesPerMinute);
  RateLimit join = join_rate_limit(defaults::kJoinsPerMinute);
  RateLimit request = request_rate_limit(defaults::kRequestsPerSecond);
};

class MemoryRoomState final : public RoomState {
 public:
  MemoryRoomState(std::size_t relay_count, RoomLimits limits, LimitSettings rate_limits,
                  RandomSource& random, const TimeSource& time);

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
  const TimeSource& time_;
  std::mutex mutex_;
  RoomStore store_;
  RateLimiter create_limiter_;
  RateLimiter join_limiter_;
  RateLimiter request_limiter_;
  TimePoint limiters_pruned_{};
};

}  // namespace talvora::rooms
