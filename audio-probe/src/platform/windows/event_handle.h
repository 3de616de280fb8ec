// An unnamed Win32 event, closed when dropped.
#pragma once

#include <windows.h>

#include <utility>

#include "result.h"

namespace talvora::platform::windows {

class EventHandle {
 public:
  // Auto-reset, created unsignalled: one wake-up per signal, for the one thread that waits.
  static Result<EventHandle> create_auto_reset();

  EventHandle() = default;
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  EventHandle(EventHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  EventHandle& operator=(EventHandle&& other) noexcept;
  ~EventHandle();

  HANDLE get() const { return handle_; }

  // Waits up to `milliseconds` (INFINITE for no limit): true when signalled, false on time-out.
  Result<bool> wait(DWORD milliseconds) const;

 private:
  explicit EventHandle(HANDLE handle) : handle_(handle) {}
  HANDLE handle_ = nullptr;
};

}  // namespace talvora::platform::windows
