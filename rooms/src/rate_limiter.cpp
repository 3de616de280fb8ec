/*
 * Keeps token buckets without a timer: a bucket stores its tokens and the time they were counted,
 * and refilled() works out the present level when asked. allow() saves that level and spends from
 * it, while forget_idle() only compares it with the burst. rate_limit_key() turns a client address
 * into the text under which buckets are kept.
 */
#include "rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace talvora::rooms {

RateLimiter::RateLimiter(RateLimit limit, std::size_t max_tracked)
    : limit_(limit), max_tracked_(max_tracked) {}

bool RateLimiter::allow(const std::string& key, TimePoint now) {
  if (limit_.per_minute <= 0) return true;
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= max_tracked_) forget_idle(now);
    // Refusing newcomers bounds memory; clients already tracked are still served.
    if (buckets_.size() >= max_tracked_) return false;
    found = buckets_.emplace(key, Bucket{limit_.burst, now}).first;
  }
  Bucket& bucket = found->second;
  bucket.tokens = refilled(bucket, now);
  // Saved even when the request is refused, or the same time would be credited twice. At 60 per
  // minute, 0.5 tokens become 1.0 after half a second, enough for one request.
  bucket.updated = now;
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

void RateLimiter::forget_idle(TimePoint now) {
  std::erase_if(buckets_,
                [&](const auto& entry) { return refilled(entry.second, now) >= limit_.burst; });
}

double RateLimiter::refilled(const Bucket& bucket, TimePoint now) const {
  const double minutes =
      std::chrono::duration<double, std::ratio<60>>(now - bucket.updated).count();
  // Negative elapsed time counts as zero, so a clock step backwards takes no tokens away.
  return std::min(limit_.burst, bucket.tokens + std::max(0.0, minutes) * limit_.per_minute);
}

std::string rate_limit_key(std::string_view remote_address) {
  const std::string text(remote_address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
  // IPv4-mapped addresses (::ffff:a.b.c.d) are IPv4 clients of a dual-stack socket.
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                  0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    std::array<char, INET_ADDRSTRLEN> ipv4{};
    inet_ntop(AF_INET, bytes.data() + 12, ipv4.data(), ipv4.size());
    return ipv4.data();
  }
  // Clears the lower 64 bits, so addresses differing only there share one key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> prefix{};
  inet_ntop(AF_INET6, bytes.data(), prefix.data(), prefix.size());
  return std::string(prefix.data()) + "/64";
}

}  // namespace talvora::rooms
