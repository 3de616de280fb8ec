#include "platform/linux/realtime_scheduler_linux.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "diagnostic_log.h"

namespace talvora::platform {

namespace {
// Low in the real-time range, as desktop real-time policies grant: above every ordinary thread,
// below the sound server's own threads.
constexpr int kFifoPriority = 20;
constexpr int kFallbackNice = -20;
}  // namespace

bool RealtimeSchedulerLinux::register_pro_audio_thread() {
  sched_param parameters{};
  parameters.sched_priority = kFifoPriority;
  int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
  if (result != 0) {
    // An RLIMIT_RTPRIO below our priority may still allow a lower one.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < static_cast<rlim_t>(kFifoPriority)) {
      parameters.sched_priority = static_cast<int>(limit.rlim_cur);
      result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    }
  }
  if (result == 0) {
    print_diagnostic(stdout, "RT: SCHED_FIFO priority %d registered\n", parameters.sched_priority);
    return true;
  }
  // Per-thread nice value; refused without the right to raise priority, which changes nothing.
  [[maybe_unused]] int ignored =
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kFallbackNice);
  print_diagnostic(stderr, "RT: SCHED_FIFO failed (%s (os error %d)), fallback to nice %d\n",
                   std::strerror(result), result, kFallbackNice);
  return false;
}

}  // namespace talvora::platform
