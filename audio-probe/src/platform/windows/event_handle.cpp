/*
 * Gives a Win32 event a single owner: a move leaves the source null, so each handle is closed
 * once, and a wait tells signal, time-out and failure apart.
 */
#include "platform/windows/event_handle.h"

#include "platform/windows/windows_error.h"

namespace talvora::platform::windows {

Result<EventHandle> EventHandle::create_auto_reset() {
  HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (handle == nullptr) return os_error(GetLastError());
  return EventHandle(handle);
}

EventHandle& EventHandle::operator=(EventHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

EventHandle::~EventHandle() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

Result<bool> EventHandle::wait(DWORD milliseconds) const {
  switch (WaitForSingleObject(handle_, milliseconds)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    // WAIT_FAILED, as for an invalid handle, ends here; its cause is in GetLastError.
    default:
      return os_error(GetLastError());
  }
}

}  // namespace talvora::platform::windows
