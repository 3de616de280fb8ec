#include "termination.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <thread>
#endif

namespace talvora::cli {

namespace {

std::function<void()>& handler() {
  static std::function<void()> stored;
  return stored;
}

[[noreturn]] void end_now() {
  handler()();
  // Not fflush(nullptr): that also takes standard input's lock, which the reading thread holds.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

#ifdef _WIN32

void end_cleanly_on_termination(std::function<void()> on_termination) {
  handler() = std::move(on_termination);
  // The console runs this on a thread of its own.
  SetConsoleCtrlHandler([](DWORD) -> BOOL { end_now(); }, TRUE);
}

#else

void end_cleanly_on_termination(std::function<void()> on_termination) {
  handler() = std::move(on_termination);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    end_now();
  }).detach();
}

#endif

}  // namespace talvora::cli
