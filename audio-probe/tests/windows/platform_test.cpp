// The Windows process list and real-time scheduler on the system's own services.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pro_audio_scope.h"
#include "platform/windows/process_list_toolhelp.h"
#include "platform/windows/realtime_scheduler_windows.h"
#include "rekordbox_processes.h"

namespace talvora::platform {
namespace {

namespace fs = std::filesystem;

// A copy of the idle program running under the name rekordbox.exe, ended with the test.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& as) {
    // The folder must exist before the copy. Both calls throw on failure, so the constructor then
    // never reaches the launch.
    fs::create_directories(as.parent_path());
    fs::copy_file(TALVORA_IDLE_PROGRAM, as, fs::copy_options::overwrite_existing);
    // The quotes keep a path with spaces as one argument. CreateProcessW may write into its
    // command line, so it gets a mutable buffer.
    std::wstring command = L"\"" + as.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(as.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process_) != 0;
    // Only the process handle is kept, for the destructor to end the program and wait on it.
    if (started_) CloseHandle(process_.hThread);
  }
  ~RunningProgram() {
    if (!started_) return;
    TerminateProcess(process_.hProcess, 0);
    // TerminateProcess returns before the process is gone, and Windows refuses to delete a running
    // executable. Waiting up to five seconds lets the test remove the folder afterwards.
    WaitForSingleObject(process_.hProcess, 5000);
    CloseHandle(process_.hProcess);
  }
  bool started() const { return started_; }
  std::uint32_t pid() const { return process_.dwProcessId; }

 private:
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

TEST(WindowsProcessList, FindsAProgramRunningAsRekordbox) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const fs::path folder =
      fs::temp_directory_path() / ("talvora-rb-" + std::to_string(GetCurrentProcessId()));
  {
    // The inner block ends the program before the folder is removed below.
    RunningProgram rekordbox(folder / "rekordbox.exe");
    ASSERT_TRUE(rekordbox.started()) << "CreateProcessW failed: " << GetLastError();

    ProcessListToolhelp processes;
    EXPECT_EQ(processes.current_process_id(), GetCurrentProcessId());
    const auto found = find_rekordbox_processes(processes);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().pid, rekordbox.pid());
    EXPECT_EQ(found.front().name, "rekordbox.exe");
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(WindowsRealtime, ProAudioOrTimeCriticalWithItsLine) {
  RealtimeSchedulerWindows scheduler;
  scheduler.begin_timer_resolution();
  bool registered = false;
  int priority = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Registration and priority belong to the calling thread, so both are handled on a short-lived
  // one and the test's own thread stays as it was. The join makes the two results readable here.
  std::thread([&] {
    registered = scheduler.register_pro_audio_thread();
    priority = GetThreadPriority(GetCurrentThread());
  }).join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  scheduler.end_timer_resolution();

  // Which branch runs depends on the system. Success must leave stderr empty; the fallback must
  // also have raised the priority.
  if (registered) {
    EXPECT_EQ(out, "RT: MMCSS 'Pro Audio' registered\n");
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(err, "RT: MMCSS failed, fallback to TIME_CRITICAL\n");
    EXPECT_EQ(priority, THREAD_PRIORITY_TIME_CRITICAL);
  }
  std::printf("registered: %s\n", registered ? "MMCSS" : "fallback");
}

// Each thread's MMCSS registration is ended with its own handle, on that thread, when its audio
// work ends; a refused one is not ended.
HANDLE scripted_join_answer = nullptr;
// No lock is needed: each thread is joined before the next one starts or the list is read.
std::vector<std::pair<DWORD, HANDLE>> scripted_leaves;  // (thread, handle)

HANDLE WINAPI scripted_join(LPCWSTR, LPDWORD) {
  return scripted_join_answer;
}
BOOL WINAPI scripted_leave(HANDLE task) {
  scripted_leaves.emplace_back(GetCurrentThreadId(), task);
  return TRUE;
}

TEST(WindowsRealtime, EachRegistrationIsEndedOnItsThreadWhenItsScopeEnds) {
  RealtimeSchedulerWindows scheduler(MmcssCalls{scripted_join, scripted_leave});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DWORD first_thread = 0;
  std::thread([&] {
    first_thread = GetCurrentThreadId();
    // Any non-null value counts as a registration here; the handle only ever reaches
    // scripted_leave.
    scripted_join_answer = reinterpret_cast<HANDLE>(0x1234);
    ProAudioScope scope(scheduler);
    EXPECT_TRUE(scope.registered());
    // Nothing has ended yet, so the entry checked below can only come from the scope's destructor,
    // which runs before this thread finishes.
    EXPECT_TRUE(scripted_leaves.empty());
  }).join();
  std::thread([&] {
    scripted_join_answer = nullptr;  // MMCSS refused: nothing to end
    ProAudioScope scope(scheduler);
    EXPECT_FALSE(scope.registered());
  }).join();
  (void)::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  // Exactly one pair: ending the refused registration too would add a second, with the other
  // thread's id, and the comparison would fail.
  const std::vector<std::pair<DWORD, HANDLE>> expected{
      {first_thread, reinterpret_cast<HANDLE>(0x1234)}};
  EXPECT_EQ(scripted_leaves, expected);
}

}  // namespace
}  // namespace talvora::platform
