/*
 * Checks the Linux process list against processes the tests start themselves, so the names,
 * parents and ends it reports come from the real system. The rule for names is first checked on
 * plain strings. Other cases then start /bin/sleep under a chosen argv[0], or a shell with a child
 * of its own, and wait 100 ms so that the new program has replaced the forked copy before anything
 * is read. Results are narrowed to the pids of those children, because a snapshot also holds
 * whatever else the machine is running.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/linux/process_list_proc.h"
#include "pulse_test_support.h"
#include "rekordbox_processes.h"

namespace talvora::platform {
namespace {

TEST(ExecutableName, TakesTheLastComponentAfterEitherSlash) {
  struct Case {
    std::string argv0, comm, expected;
  };
  // comm counts only when argv[0] has nothing after its last slash, so the "x" of the last row is
  // ignored. In that row the byte FF, which UTF-8 never uses, comes back as U+FFFD (EF BF BD). Its
  // literal is split before "b" because b is a hex digit and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"/usr/bin/pacat", "pacat", "pacat"},
      {"rekordbox", "rekordbox", "rekordbox"},
      {R"(C:\Program Files\Pioneer\rekordbox 6.7.4\rekordbox.exe)", "rekordbox.exe",
       "rekordbox.exe"},
      {R"(Z:\home\dj/wine/rekordbox.exe)", "rekordbox.exe", "rekordbox.exe"},
      {"", "kworker/0:1", "kworker/0:1"},     // kernel threads have no command line
      {"/usr/bin/", "trailing", "trailing"},  // nothing after the slash
      {"/opt/caf\xC3\xA9/a\xFF"
       "b",
       "x",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(executable_name(test.argv0, test.comm), test.expected) << test.argv0;
  }
}

// Returns a copy, so the result stays valid after the snapshot is gone; nullopt means the pid was
// not listed.
std::optional<ProcessEntry> find_pid(const std::vector<ProcessEntry>& entries, std::uint32_t pid) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [pid](const ProcessEntry& entry) { return entry.pid == pid; });
  if (found == entries.end()) return std::nullopt;
  return *found;
}

TEST(ProcessListProc, ListsRealProcessesUnderTheNamesUsersKnow) {
  ProcessListProc list;
  EXPECT_EQ(list.current_process_id(), static_cast<std::uint32_t>(getpid()));

  // A Windows program under Wine: argv[0] is its Windows path.
  testing::ChildProcess wine_like("/bin/sleep",
                                  {R"(C:\Program Files\Pioneer\rekordbox\rekordbox.exe)", "30"});
  // Both children execute /bin/sleep, so finding them under other names shows that the name is
  // taken from argv[0] and not from the file that runs.
  testing::ChildProcess plain("/bin/sleep", {"/usr/local/bin/rekordbox-agent", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let both exec

  const auto entries = list.snapshot();
  ASSERT_TRUE(
      std::is_sorted(entries.begin(), entries.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
  const auto own = find_pid(entries, list.current_process_id());
  ASSERT_TRUE(own.has_value());
  // The kernel cuts comm to 15 characters ("linux_process_l"), so the full name can only come from
  // the command line. It also ties this line to the name the test binary is built under.
  EXPECT_EQ(own->name, "linux_process_list_test");
  const auto wine = find_pid(entries, static_cast<std::uint32_t>(wine_like.pid()));
  ASSERT_TRUE(wine.has_value());
  EXPECT_EQ(wine->name, "rekordbox.exe");
  const auto agent = find_pid(entries, static_cast<std::uint32_t>(plain.pid()));
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->name, "rekordbox-agent");
}

TEST(FindRekordboxProcesses, FindsRealProcessesMainOneFirst) {
  ProcessListProc list;
  // Started in the reverse of the expected order; the Windows one runs under a Wine-like argv[0].
  testing::ChildProcess agent("/bin/sleep", {"/opt/rekordboxAgent", "30"});
  testing::ChildProcess helper("/bin/sleep", {"/opt/rekordbox-helper", "30"});
  testing::ChildProcess probe("/bin/sleep", {"/opt/rekordbox-probe", "30"});
  testing::ChildProcess main_process("/bin/sleep",
                                     {R"(C:\Program Files\rekordbox\REKORDBOX.exe)", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<RekordboxProcess> found;
  for (const auto& process : find_rekordbox_processes(list)) {
    // Other tests on this machine may run such processes too; look at ours only.
    for (const auto* child : {&agent, &helper, &probe, &main_process}) {
      if (process.pid == static_cast<std::uint32_t>(child->pid())) found.push_back(process);
    }
  }
  const auto pid = [](const testing::ChildProcess& child) {
    return static_cast<std::uint32_t>(child.pid());
  };
  // The probe is started too but must be left out. REKORDBOX.exe is matched despite its capitals
  // and keeps its own spelling.
  EXPECT_EQ(found, (std::vector<RekordboxProcess>{{pid(main_process), "REKORDBOX.exe"},
                                                  {pid(helper), "rekordbox-helper"},
                                                  {pid(agent), "rekordboxAgent"}}));
}

TEST(ProcessTree, KnowsDescendants) {
  // sh starts sleep as its child (two commands keep sh from exec'ing it).
  testing::ChildProcess shell("/bin/sh", {"sh", "-c", "sleep 30; true"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto shell_pid = static_cast<std::uint32_t>(shell.pid());
  // pgrep prints the pid with a newline after it, where std::stoul below stops reading.
  const std::string child = testing::run_shell("pgrep -P " + std::to_string(shell_pid));
  ASSERT_FALSE(child.empty());
  const auto child_pid = static_cast<std::uint32_t>(std::stoul(child));

  EXPECT_EQ(parent_process_id(child_pid), shell_pid);
  EXPECT_TRUE(is_same_or_descendant(child_pid, shell_pid));
  EXPECT_TRUE(is_same_or_descendant(shell_pid, shell_pid));
  // The test process is at least two levels above sleep, so this needs a walk up the tree and not
  // just one look at the parent.
  EXPECT_TRUE(is_same_or_descendant(child_pid, static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(is_same_or_descendant(shell_pid, child_pid));
  // 0x7FFFFFF0 is far above the highest pid Linux hands out (4194304), so no process can have it.
  EXPECT_FALSE(parent_process_id(0x7FFFFFF0u).has_value());
  // With sleep gone, sh moves on to its last command and ends; otherwise sleep could run on for
  // the rest of its 30 seconds.
  testing::run_shell("kill " + child);
}

TEST(ProcessListProc, IsRunningUntilTheProcessEnds) {
  ProcessListProc list;
  EXPECT_TRUE(list.is_running(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(list.is_running(0x7FFFFFF0u));

  // A child that has exited but is not reaped yet (a zombie) has ended.
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which exit would
  // run and write a second time.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  const auto pid = static_cast<std::uint32_t>(child);
  // Gives the child up to a second (100 times 10 ms) to exit, and goes on as soon as it is seen to
  // have ended.
  for (int i = 0; i < 100 && list.is_running(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(list.is_running(pid));
  // A zombie keeps its /proc directory until waitpid, so is_running cannot go by the directory's
  // existence alone.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(list.is_running(pid));
}

}  // namespace
}  // namespace talvora::platform
