// The time base of the in-memory audio backend: real time, or a clock a test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvora::platform {

class MemoryClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MemoryClock() = default;
  virtual time_point now() const = 0;
  // Sleeps on `condition` (with `lock` held) until notified, the clock reaches `deadline`, or a
  // spurious wake-up; callers re-check their condition in a loop.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                    time_point deadline) const = 0;
};

class RealClock : public MemoryClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
            time_point deadline) const override {
    condition.wait_until(lock, deadline);
  }
};

// Starts at an arbitrary point and moves only by advance(); waiters poll it every millisecond.
class ManualClock : public MemoryClock {
 public:
  time_point now() const override {
    return time_point(std::chrono::nanoseconds(nanos_.load(std::memory_order_acquire)));
  }
  void advance(std::chrono::nanoseconds by) {
    nanos_.fetch_add(by.count(), std::memory_order_acq_rel);
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
            time_point) const override {
    condition.wait_for(lock, std::chrono::milliseconds(1));
  }

 private:
  std::atomic<std::int64_t> nanos_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace talvora::platform
