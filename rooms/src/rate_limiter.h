// Per-address token buckets: each address may spend `burst` requests at once and regains
// `per_minute` of them every minute. Pure logic with the time passed in; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.h"

namespace talvora::rooms {

struct RateLimit {
  double per_minute = 0;  // 0 switches the limit off
  double burst = 0;
};

class RateLimiter {
 public:
  // At most `max_tracked` addresses are remembered; past that, idle ones are forgotten first
  // and, when none is idle, new addresses are refused until some are.
  explicit RateLimiter(RateLimit limit, std::size_t max_tracked = 200000);

  // Spends one token of `key`; false when it has none left.
  bool allow(const std::string& key, TimePoint now);
  // Forgets addresses whose bucket has refilled: they are indistinguishable from new ones.
  void forget_idle(TimePoint now);
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    TimePoint updated{};
  };
  double refilled(const Bucket& bucket, TimePoint now) const;

  RateLimit limit_;
  std::size_t max_tracked_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The address a limit is kept for: IPv4 addresses as they are, IPv6 addresses by their /64
// prefix (one subscriber usually holds a whole /64).
std::string rate_limit_key(std::string_view remote_address);

}  // namespace talvora::rooms
