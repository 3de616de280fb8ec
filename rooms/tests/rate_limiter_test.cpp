#include "rate_limiter.h"

#include <gtest/gtest.h>

namespace talvora::rooms {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenRefillAtTheRatePerAddress) {
  RateLimiter limiter(RateLimit{6, 3});  // one token every 10 s
  const TimePoint start(1h);
  for (int index = 0; index < 3; ++index) EXPECT_TRUE(limiter.allow("a", start));
  EXPECT_FALSE(limiter.allow("a", start));
  EXPECT_TRUE(limiter.allow("b", start)) << "addresses are limited separately";
  EXPECT_FALSE(limiter.allow("a", start + 9s));
  EXPECT_TRUE(limiter.allow("a", start + 19s));
  EXPECT_FALSE(limiter.allow("a", start + 19s));
  // Refill stops at the burst size however long the address was quiet.
  for (int index = 0; index < 3; ++index) EXPECT_TRUE(limiter.allow("a", start + 1h));
  EXPECT_FALSE(limiter.allow("a", start + 1h));
}

TEST(RateLimiter, ZeroRateSwitchesTheLimitOff) {
  RateLimiter limiter(RateLimit{0, 0});
  for (int index = 0; index < 1000; ++index) EXPECT_TRUE(limiter.allow("a", TimePoint(1h)));
  EXPECT_EQ(limiter.tracked(), 0u);
}

TEST(RateLimiter, MemoryIsBoundedIdleAddressesAreForgottenFirst) {
  RateLimiter limiter(RateLimit{60, 2}, 2);
  const TimePoint start(1h);
  EXPECT_TRUE(limiter.allow("a", start));
  EXPECT_TRUE(limiter.allow("b", start));
  // Table full and nobody idle: a new address is refused rather than growing the table.
  EXPECT_FALSE(limiter.allow("c", start));
  EXPECT_EQ(limiter.tracked(), 2u);
  // Once "a" and "b" have refilled they are forgotten to make room.
  EXPECT_TRUE(limiter.allow("c", start + 2s));
  EXPECT_LE(limiter.tracked(), 2u);
}

TEST(RateLimitKey, Ipv6ByPrefixIpv4AsIsMappedAsIpv4) {
  EXPECT_EQ(rate_limit_key("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(rate_limit_key("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(rate_limit_key("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
  EXPECT_EQ(rate_limit_key("::ffff:192.0.2.7"), "192.0.2.7");
}

}  // namespace
}  // namespace talvora::rooms
