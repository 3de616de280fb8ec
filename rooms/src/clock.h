// Time source of the room service. Expiry reads time only through this, so tests can move it.
#pragma once

#include <atomic>
#include <chrono>

namespace talvora::rooms {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
};

class SystemTimeSource final : public TimeSource {
 public:
  TimePoint now() const override { return Clock::now(); }
};

// A clock that only moves when told to; safe to read and advance from different threads.
class ManualTimeSource final : public TimeSource {
 public:
  TimePoint now() const override { return TimePoint(Clock::duration(ticks_.load())); }
  void advance(Clock::duration step) { ticks_.fetch_add(step.count()); }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1)).count()};
};

}  // namespace talvora::rooms
