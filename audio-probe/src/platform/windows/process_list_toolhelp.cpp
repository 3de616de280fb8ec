/*
 * Lists processes by copying a Toolhelp snapshot into plain entries, and tests a single process by
 * opening it instead of searching such a list. Nothing is kept between calls, so an entry may
 * describe a process that has ended since.
 */
#include "platform/windows/process_list_toolhelp.h"

#include <windows.h>

#include <tlhelp32.h>

#include "platform/windows/wide_text.h"

namespace talvora::platform {

namespace {

class SnapshotHandle {
 public:
  SnapshotHandle() : handle_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  ~SnapshotHandle() {
    if (valid()) CloseHandle(handle_);
  }
  SnapshotHandle(const SnapshotHandle&) = delete;
  SnapshotHandle& operator=(const SnapshotHandle&) = delete;
  // CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE, not null, so a null test
  // would miss it.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::vector<ProcessEntry> ProcessListToolhelp::snapshot() {
  std::vector<ProcessEntry> entries;
  SnapshotHandle snapshot;
  if (!snapshot.valid()) return entries;  // the lookup never fails: no snapshot lists nothing
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is filled in first.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entries.push_back(ProcessEntry{static_cast<std::uint32_t>(entry.th32ProcessID),
                                   windows::to_utf8_replacing(entry.szExeFile)});
  }
  return entries;
}

std::uint32_t ProcessListToolhelp::current_process_id() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

bool ProcessListToolhelp::is_running(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // A process we may not open (another user's, elevated) exists all the same.
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD exit_code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so opening it
  // is not proof enough; the exit code decides.
  const bool running = GetExitCodeProcess(process, &exit_code) != 0 && exit_code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace talvora::platform
