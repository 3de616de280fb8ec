// One connection to the sound server: a PulseAudio main loop and its context, driven by the one
// thread that uses it. Every stream object owns its own connection and runs its loop inside its
// own waits, so the server's messages are handled on the audio thread that needs them: no loop
// thread of our own, no lock, and no hand-off between threads per period.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/wake_plan.h"
#include "result.h"

namespace talvora::platform {

class PulseConnection {
 public:
  // Connects to the server named by PULSE_SERVER or the default one, without spawning one.
  static Result<std::unique_ptr<PulseConnection>> open(const char* client_name,
                                                       std::chrono::milliseconds timeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_; }

  // Runs the loop until `done` (tested after every round) or until `timeout` has passed.
  // False when the time ran out. For set-up and tear-down, not for the audio loops.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Handles every message that has arrived and sends everything queued, without blocking.
  void dispatch_pending();

  // Sleeps until a message arrives, a timer of the loop fires or `timeout` has passed, then
  // handles what is there. Returns at once when something is pending.
  void wait_and_dispatch(std::chrono::microseconds timeout);

  // Runs the loop until `ready()`, sleeping through the server's messages until `plan` says the
  // awaited one is due. False when `timeout` passed first. For the audio loops: no allocation.
  template <typename Ready>
  bool wait_planned(const Ready& ready, WakePlan& plan, std::chrono::milliseconds timeout) {
    dispatch_pending();
    if (ready()) return true;
    const std::int64_t deadline =
        WakePlan::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    const std::int64_t planned = plan.next();
    if (planned > WakePlan::now() && planned < deadline) {
      WakePlan::sleep_until(planned);
      dispatch_pending();
      if (ready()) {
        plan.on_time();
        return true;
      }
    }
    // Late, or no plan yet: wake for every message until the awaited one is there.
    while (!ready()) {
      const std::int64_t left = deadline - WakePlan::now();
      if (left <= 0) {
        plan.forget();
        return false;
      }
      wait_and_dispatch(std::chrono::microseconds(left / 1000 + 1));
    }
    plan.arrived(WakePlan::now());
    return true;
  }

  // The context's last error as an error value.
  Error error(const std::string& what) const;
  static Error error_from_code(const std::string& what, int code);

  bool context_failed() const;

 private:
  PulseConnection() = default;

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace talvora::platform
