// What the Linux benchmarks read and set on the machine around what they measure.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace talvora::bench {

// The load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Puts every thread of process `pid` on SCHED_FIFO `priority`; how many it could.
inline int make_process_realtime(pid_t pid, int priority) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  int raised = 0;
  std::error_code ignored;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
    if (sched_setscheduler(tid, SCHED_FIFO, &parameters) == 0) ++raised;
  }
  return raised;
}

}  // namespace talvora::bench
