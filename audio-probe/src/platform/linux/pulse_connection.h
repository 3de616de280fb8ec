// One connection to the sound server: a PulseAudio threaded main loop and its context. Every
// stream object owns its own connection, so its callbacks run on its own loop thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  // Wakes a thread blocked in wait_until (from a callback on the loop thread).
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: waits for `done` (tested after every signal) until `timeout` has passed.
  // False when the time ran out.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // The context's last error as an error value.
  Error error(const std::string& what) const;
  static Error error_from_code(const std::string& what, int code);

  bool context_failed() const;

 private:
  PulseConnection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

class PulseLock {
 public:
  explicit PulseLock(PulseConnection& connection) : connection_(connection) { connection_.lock(); }
  ~PulseLock() { connection_.unlock(); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  PulseConnection& connection_;
};

}  // namespace talvora::platform
