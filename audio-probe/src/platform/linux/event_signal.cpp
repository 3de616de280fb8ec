/*
 * Wraps an eventfd counter as an event: signal() adds one, and wait() polls and then reads the
 * counter back to zero, so several signals before a wait wake it once.
 */
#include "platform/linux/event_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talvora::platform {

EventSignal::EventSignal() : descriptor_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventSignal::~EventSignal() {
  if (descriptor_ >= 0) close(descriptor_);
}

void EventSignal::signal() {
  const std::uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the event signalled.
  [[maybe_unused]] ssize_t written = write(descriptor_, &one, sizeof one);
}

bool EventSignal::wait(std::chrono::milliseconds timeout) {
  pollfd entry{descriptor_, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the time ran out and a negative value that the poll failed; both count as not
  // signalled.
  if (ready <= 0) return false;
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t bytes = read(descriptor_, &count, sizeof count);
  return true;
}

}  // namespace talvora::platform
