/*
 * Reads the monotonic clock and sleeps to absolute times on it, so a sleep that a signal
 * interrupts is simply repeated without running past its end.
 */
#include "platform/linux/wake_plan.h"

#include <time.h>

#include <cerrno>

namespace talvora::platform {

std::int64_t WakePlan::now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void WakePlan::sleep_until(std::int64_t nanoseconds) {
  const timespec until{static_cast<time_t>(nanoseconds / 1'000'000'000),
                       static_cast<long>(nanoseconds % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace talvora::platform
