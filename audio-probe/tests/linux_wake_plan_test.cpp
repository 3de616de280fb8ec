#include "platform/linux/wake_plan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace talvora::platform {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kPeriod = 10 * kMs;

struct Wakes {
  int late = 0;   // periods in which the thread woke 1.5 ms or more after the message
  int early = 0;  // periods in which it woke before the message and waited for it
};

// A thread following the plan while the server's message comes every period, `jump` earlier from
// period 20 on. Counts what the thread saw over `periods` periods after the jump.
Wakes follow(std::int64_t jump, int periods) {
  WakePlan plan(kPeriod);
  Wakes seen;
  for (int k = 0; k < 20 + periods; ++k) {
    const std::int64_t message = k * kPeriod + 3 * kMs - (k >= 20 ? jump : 0);
    const std::int64_t planned = plan.next();
    const bool counted = k >= 20;
    if (planned != 0 && planned >= message) {
      if (counted && planned - message >= 3 * kMs / 2) ++seen.late;
      plan.on_time();
    } else {
      if (counted && planned != 0) ++seen.early;
      plan.arrived(message);
    }
  }
  return seen;
}

TEST(WakePlan, WakesAboutOncePerPeriodAndFindsAnEarlierServerWithinAFewPeriods) {
  struct Case {
    std::int64_t jump;
    int most_late;
  };
  for (const Case& c : {Case{0, 0}, Case{2 * kMs, 12}, Case{5 * kMs, 14}, Case{8 * kMs, 15}}) {
    SCOPED_TRACE(c.jump / kMs);
    const Wakes wakes = follow(c.jump, 200);
    EXPECT_LE(wakes.late, c.most_late);
    // Probing costs one early wake-up in about ten periods, whatever the jump was.
    EXPECT_GE(wakes.early, 200 / 12);
    EXPECT_LE(wakes.early, 200 / 9);
  }
}

}  // namespace
}  // namespace talvora::platform
