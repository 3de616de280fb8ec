#include "platform/linux/audio_thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace talvora::platform {

void name_audio_thread(const char* name) {
  // The main thread's name is the process's name: leave it alone.
  if (syscall(SYS_gettid) == getpid()) return;
  char current[16] = {};
  if (pthread_getname_np(pthread_self(), current, sizeof current) != 0) return;
  // A thread starts with the process's name; only then is it still unnamed.
  std::string process;
  std::getline(std::ifstream("/proc/self/comm"), process);
  if (process != current) return;
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  pthread_setname_np(pthread_self(), shortened);
}

}  // namespace talvora::platform
