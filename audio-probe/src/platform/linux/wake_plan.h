// When an audio thread should next wake up for something the sound server sends about once a
// period (a render request, the piece of audio that completes a capture block).
//
// The server also sends other things in between (smaller pieces of audio, notices that it is
// done with a buffer). A thread that waits on the connection wakes for each of them; one that
// sleeps until just after the expected message and then takes everything at once wakes once per
// period. The plan is anchored at the last message the thread saw arrive, a margin late; every
// time it finds the message already there it moves a little earlier, until it is early once and
// the thread waits for the message itself, which anchors the plan again. Once it has moved by the
// whole margin without being early, the server's timing has jumped earlier: the step then doubles
// each time, so that a jump of a few milliseconds is found within a few periods more, not dozens
// (the thread is that much late until then).
#pragma once

#include <algorithm>
#include <cstdint>

namespace talvora::platform {

class WakePlan {
 public:
  explicit WakePlan(std::int64_t period_nanoseconds) : period_(period_nanoseconds) {}

  // Monotonic nanoseconds to sleep until before looking, or 0 when there is no plan.
  std::int64_t next() const { return next_; }
  // The thread woke at the plan and the message was there.
  void on_time() {
    next_ += period_ - step_;
    moved_ += step_;
    if (moved_ >= kLateMarginNanoseconds) step_ = std::min(2 * step_, period_ / 2);
  }
  // The thread saw the message arrive at `now`.
  void arrived(std::int64_t now) {
    next_ = now + period_ + kLateMarginNanoseconds;
    step_ = kFirstStepNanoseconds;
    moved_ = 0;
  }
  // Nothing came: the stream paused, or its timing changed.
  void forget() {
    next_ = 0;
    step_ = kFirstStepNanoseconds;
    moved_ = 0;
  }

  // Monotonic clock, nanoseconds.
  static std::int64_t now();
  static void sleep_until(std::int64_t nanoseconds);

 private:
  // Late enough that ordinary jitter rarely makes the thread look too early (a second wake-up),
  // and small against the period.
  static constexpr std::int64_t kLateMarginNanoseconds = 1'000'000;
  static constexpr std::int64_t kFirstStepNanoseconds = 100'000;

  std::int64_t period_;
  std::int64_t next_ = 0;
  std::int64_t step_ = kFirstStepNanoseconds;  // the next move earlier
  std::int64_t moved_ = 0;                     // earlier since the plan was anchored
};

}  // namespace talvora::platform
