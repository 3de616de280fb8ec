// The room service's default limits, each in one place: the command line starts from them, the
// service's settings and the usage text are made from them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "rate_limiter.h"

namespace talvora::rooms::defaults {

inline constexpr std::size_t kMaxRooms = 100000;
inline constexpr double kCreatesPerMinute = 10;   // per client address
inline constexpr double kJoinsPerMinute = 30;     // per client address
inline constexpr double kRequestsPerSecond = 20;  // per client address, any request
inline constexpr std::size_t kThreads = 64;
inline constexpr std::size_t kKeepAliveRequests = 1;
// How long a room waits for its second DJ, and how long any room lives.
inline constexpr std::chrono::seconds kWaitingLifetime{300};
inline constexpr std::chrono::seconds kRoomLifetime = std::chrono::hours(12);

}  // namespace talvora::rooms::defaults

namespace talvora::rooms {

// The buckets behind the per-address options: creations may come in one burst of the whole
// minute's worth, joins in half of it, requests in five seconds' worth.
inline RateLimit create_rate_limit(double per_minute) {
  return {per_minute, std::max(1.0, per_minute)};
}
inline RateLimit join_rate_limit(double per_minute) {
  return {per_minute, std::max(1.0, per_minute / 2)};
}
inline RateLimit request_rate_limit(double per_second) {
  return {per_second * 60, std::max(1.0, per_second * 5)};
}

}  // namespace talvora::rooms
