// Keeps the TX thread's loopback capture on the running rekordbox process. rekordbox may be
// closed when a session starts, or be restarted during a set: the follower drops a capture whose
// process has ended and looks for rekordbox again, so the session goes on and sending resumes on
// the new process.
//
// Used by the TX thread only. watch() does its work at most once per kCheckInterval and returns
// at once otherwise; while capturing, that work is a liveness check of the captured process
// (no allocation). Looking for rekordbox and opening a capture allocate, and happen only while
// nothing is captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "session/session_figures.h"

namespace talvora {

class CaptureFollower {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCheckInterval{1};

  enum class Change {
    none,      // nothing changed since the last call
    started,   // a capture was opened and started: capture() is set
    stopped,   // the captured process ended; the capture is closed
    searching  // no capture could be opened (again); reason() tells why
  };

  // `figures`, when given, shows what is captured; it must outlive the follower.
  explicit CaptureFollower(platform::Platform platform, CaptureFigures* figures = nullptr)
      : platform_(std::move(platform)), figures_(figures) {}
  ~CaptureFollower() { close(); }
  CaptureFollower(const CaptureFollower&) = delete;
  CaptureFollower& operator=(const CaptureFollower&) = delete;

  // The first call acts at once; later calls act once kCheckInterval has passed since the last
  // action.
  Change watch(Clock::time_point now);

  platform::ProcessCapture* capture() const { return capture_.get(); }
  std::uint32_t captured_pid() const { return pid_; }
  // Why nothing is captured: "rekordbox no está corriendo" or the audio layer's error text.
  const std::string& reason() const { return reason_; }

  void close();
  // Closes a capture whose stream was lost; `reason` is shown until the next check opens another.
  void lose(std::string reason);

 private:
  Change try_open();

  platform::Platform platform_;
  CaptureFigures* figures_;
  std::unique_ptr<platform::ProcessCapture> capture_;
  std::uint32_t pid_ = 0;
  std::string reason_;
  bool searched_ = false;
  Clock::time_point next_check_{};
};

}  // namespace talvora
