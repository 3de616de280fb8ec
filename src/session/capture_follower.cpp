/*
 * Opens, checks and drops the loopback capture of rekordbox. watch() drives it: with a capture it
 * checks that the process lives, without one it calls try_open(). capture_ is set only after a
 * successful start, and reason_ holds the latest failure meanwhile.
 */
#include "session/capture_follower.h"

#include "rekordbox_processes.h"
#include "session/tx_thread.h"

namespace talvora {

CaptureFollower::Change CaptureFollower::watch(Clock::time_point now) {
  if (searched_ && now < next_check_) return Change::none;
  next_check_ = now + kCheckInterval;

  if (capture_) {
    // Loopback capture does not say when its process ends: it just goes quiet.
    if (platform_.processes->is_running(pid_)) return Change::none;
    close();
    // A restarted rekordbox may already be up: capture it at once.
    const Change reopened = try_open();
    // A failed reopening is reported as stopped, with reason_ already telling why; a later check
    // that fails the same way stays silent.
    return reopened == Change::started ? reopened : Change::stopped;
  }
  const std::string previous = reason_;
  const bool first = !searched_;
  searched_ = true;
  const Change change = try_open();
  // Ten checks in a row that find no rekordbox report searching once; a different reason is
  // reported again.
  if (change == Change::searching && !first && reason_ == previous) return Change::none;
  return change;
}

CaptureFollower::Change CaptureFollower::try_open() {
  const auto processes = find_rekordbox_processes(*platform_.processes);
  if (processes.empty()) {
    reason_ = kErrorRekordboxNotRunning;
    return Change::searching;
  }
  const std::uint32_t pid = processes.front().pid;
  auto opened = platform_.audio->open_process_capture(pid);
  if (!opened) {
    reason_ = opened.error().message;
    return Change::searching;
  }
  std::unique_ptr<platform::ProcessCapture> capture = std::move(opened).value();
  if (auto started = capture->start(); !started) {
    reason_ = started.error().message;
    return Change::searching;
  }
  capture_ = std::move(capture);
  pid_ = pid;
  reason_.clear();
  if (figures_ != nullptr) {
    const auto buffer_frames = capture_->buffer_frames();
    // Zero stands for a size the capture could not tell.
    figures_->buffer_frames.store(buffer_frames ? *buffer_frames : 0, std::memory_order_relaxed);
    figures_->pid.store(pid, std::memory_order_relaxed);
  }
  return Change::started;
}

void CaptureFollower::close() {
  if (!capture_) return;
  (void)capture_->stop();
  capture_.reset();
  pid_ = 0;
  if (figures_ != nullptr) {
    figures_->pid.store(0, std::memory_order_relaxed);
    figures_->buffer_frames.store(0, std::memory_order_relaxed);
  }
}

void CaptureFollower::lose(std::string reason) {
  // next_check_ is left alone, so reopening waits for the next due check.
  close();
  reason_ = std::move(reason);
}

}  // namespace talvora
