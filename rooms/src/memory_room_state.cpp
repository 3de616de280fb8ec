/*
 * Puts one mutex around a room store and three rate limiters that do no locking here themselves.
 * Each call takes the lock, reads the clock where a time is needed, and passes both the request
 * and that time on. Because the time is read under the lock, calls reach the store and limiters in
 * the order of their timestamps as long as the clock does not run backwards. Old limiter entries
 * are cleared as a side job of expire(), so that has to be called regularly.
 */
#include "memory_room_state.h"

namespace talvora::rooms {
namespace {

constexpr Clock::duration kLimiterPruneInterval = std::chrono::seconds(30);

}  // namespace

MemoryRoomState::MemoryRoomState(std::size_t relay_count, RoomLimits limits,
                                 LimitSettings rate_limits, RandomSource& random,
                                 const TimeSource& time)
    : time_(time),
      store_(relay_count, limits, random),
      create_limiter_(rate_limits.create),
      join_limiter_(rate_limits.join),
      request_limiter_(rate_limits.request) {}

// A client has a separate bucket in each limiter, so spending join tokens leaves its create tokens
// alone. A value other than create or join falls to the request limiter.
Result<bool> MemoryRoomState::allow(Limit limit, const std::string& client) {
  std::lock_guard lock(mutex_);
  RateLimiter& limiter = limit == Limit::create ? create_limiter_
                         : limit == Limit::join ? join_limiter_
                                                : request_limiter_;
  return limiter.allow(client, time_.now());
}

Result<Reservation> MemoryRoomState::reserve(const std::vector<std::size_t>& skipped) {
  std::lock_guard lock(mutex_);
  return store_.reserve(skipped);
}

Status MemoryRoomState::activate(const Reservation& reservation) {
  std::lock_guard lock(mutex_);
  store_.activate(reservation.code, time_.now());
  return {};
}

Status MemoryRoomState::cancel(const Reservation& reservation) {
  std::lock_guard lock(mutex_);
  store_.cancel(reservation.code);
  return {};
}

Result<JoinResult> MemoryRoomState::join(const std::string& code) {
  std::lock_guard lock(mutex_);
  return store_.join(code, time_.now());
}

Result<std::optional<int>> MemoryRoomState::peers(const std::string& code) {
  std::lock_guard lock(mutex_);
  return store_.peers(code, time_.now());
}

Result<std::optional<RelayRoom>> MemoryRoomState::remove(const std::string& code) {
  std::lock_guard lock(mutex_);
  return store_.remove(code, time_.now());
}

Result<std::vector<RelayRoom>> MemoryRoomState::expire() {
  std::lock_guard lock(mutex_);
  const TimePoint now = time_.now();
  // Forgetting idle addresses walks every bucket; once in a while is enough.
  if (now - limiters_pruned_ >= kLimiterPruneInterval) {
    create_limiter_.forget_idle(now);
    join_limiter_.forget_idle(now);
    request_limiter_.forget_idle(now);
    limiters_pruned_ = now;
  }
  return store_.expire(now);
}

Result<RoomCounts> MemoryRoomState::counts() {
  std::lock_guard lock(mutex_);
  // Both numbers are read under one lock, so no room can change state between them.
  return RoomCounts{store_.live_rooms(), store_.waiting_rooms()};
}

}  // namespace talvora::rooms
