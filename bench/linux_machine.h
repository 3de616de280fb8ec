// What the Linux benchmarks read and set on the machine around what they measure.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// CLOCK_MONOTONIC in seconds: the steady clock the sessions stamp their audio with.
inline double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds `thread` has used so far; 0 where its clock cannot be read.
inline double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0.0;
  clock_gettime(clock, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// The CPUs this process may run on (`taskset -c 0,1` makes a two-core machine of a larger one),
// in order; every CPU online where the mask cannot be read.
inline std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) {
    for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

// Pins the calling thread to `cpu` and puts it in scheduling `policy` at `priority`; whether the
// policy was granted.
inline bool pin_and_schedule(int cpu, int policy, int priority) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  sched_param parameters{};
  parameters.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &parameters) == 0;
}

// Times when the machine itself stood still: one SCHED_FIFO thread per CPU, above the audio
// threads' priority and pinned to it, wakes every millisecond and notes each wake-up 2 ms or more
// late. Nothing inside the system but the kernel holds such a thread back, so a stall here is the
// machine's (a virtual CPU descheduled by its host, a long non-preemptible kernel path), and every
// audio thread on that CPU stood still as long.
class StallProbe {
 public:
  struct Stall {
    int cpu = 0;
    double at = 0;  // steady-clock seconds the wake-up was due
    double late_ms = 0;
  };

  StallProbe() {
    for (const int cpu : allowed_cpus()) threads_.emplace_back([this, cpu] { run(cpu); });
  }
  ~StallProbe() {
    running_.store(false);
    for (auto& thread : threads_) thread.join();
  }
  std::vector<Stall> stalls() {
    std::lock_guard lock(mutex_);
    return stalls_;
  }
  bool realtime() const { return realtime_.load(); }
  // CPU seconds the probe's own threads have used so far, for a caller timing its whole process.
  double cpu_seconds() {
    double total = 0;
    for (auto& thread : threads_) total += thread_cpu_seconds(thread);
    return total;
  }
  // How many stalls of `least_ms` or more were due in [from, to) (steady-clock seconds).
  std::size_t count(double from, double to, double least_ms) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(stalls_.begin(), stalls_.end(), [&](auto& stall) {
      return stall.at >= from && stall.at < to && stall.late_ms >= least_ms;
    }));
  }

  // The stalls due in [from, to) (steady-clock seconds): how many of 2 and 5 ms or more, the
  // longest, and each of 5 ms or more with its time from `origin`.
  std::string summary(double from, double to, double origin) {
    std::size_t over_2 = 0, over_5 = 0;
    double longest = 0;
    std::string listed;
    for (const auto& stall : stalls()) {
      if (stall.at < from || stall.at >= to) continue;
      ++over_2;
      longest = std::max(longest, stall.late_ms);
      if (stall.late_ms < 5) continue;
      ++over_5;
      char entry[64];
      std::snprintf(entry, sizeof entry, " %.1f ms on CPU %d at %.2f s;", stall.late_ms, stall.cpu,
                    stall.at - origin);
      listed += entry;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "(%s probe, 1 ms wake-ups per CPU): %zu of 2 ms or more, %zu of 5 ms or more, "
                  "longest %.1f ms;",
                  realtime() ? "SCHED_FIFO 50" : "ordinary", over_2, over_5, longest);
    return text + listed;
  }

 private:
  void run(int cpu) {
    realtime_.store(pin_and_schedule(cpu, SCHED_FIFO, 50));
    double due = monotonic_seconds();
    while (running_.load(std::memory_order_relaxed)) {
      due += 1e-3;
      const timespec until{static_cast<time_t>(due),
                           static_cast<long>((due - std::floor(due)) * 1e9)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      const double now = monotonic_seconds();
      if (now - due >= 2e-3) {
        std::lock_guard lock(mutex_);
        stalls_.push_back({cpu, due, (now - due) * 1e3});
        due = now;
      }
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<bool> realtime_{false};
  std::mutex mutex_;
  std::vector<Stall> stalls_;
  std::vector<std::thread> threads_;
};

// Keeps every CPU from idling, as the kernel's idle=poll would: one SCHED_IDLE thread per CPU,
// pinned to it, spinning. SCHED_IDLE runs only when nothing else wants the CPU and gives way to
// any thread that wakes, so it takes no time from what is measured; what it removes is the idle
// state itself. On this VM an idle virtual CPU is descheduled by its host and now and then comes
// back milliseconds late (docs/DEVELOPING.md); with the CPUs kept busy that latency is gone, as
// on a machine of its own.
class IdlePollers {
 public:
  IdlePollers() {
    for (const int cpu : allowed_cpus()) threads_.emplace_back([this, cpu] { run(cpu); });
    while (tried_.load() < static_cast<int>(threads_.size())) std::this_thread::yield();
  }
  ~IdlePollers() {
    running_.store(false);
    for (auto& thread : threads_) thread.join();
  }
  IdlePollers(const IdlePollers&) = delete;
  IdlePollers& operator=(const IdlePollers&) = delete;
  // Whether every poller runs as SCHED_IDLE (else they would compete as ordinary threads).
  bool idle_class() const { return idle_class_.load() == static_cast<int>(threads_.size()); }

 private:
  void run(int cpu) {
    const bool idle = pin_and_schedule(cpu, SCHED_IDLE, 0);
    if (idle) idle_class_.fetch_add(1);
    tried_.fetch_add(1);
    if (!idle) return;  // an ordinary thread spinning would take time from the measured ones
    while (running_.load(std::memory_order_relaxed)) {
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<int> idle_class_{0};
  std::atomic<int> tried_{0};
  std::vector<std::thread> threads_;
};

}  // namespace talvora::bench
