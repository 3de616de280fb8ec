#ifndef _WIN32

#include <signal.h>

#include <ctime>

#include "sender_platform.h"

namespace talvora::broadcast {
namespace {

sigset_t broken_pipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}

}  // namespace

Status start_networking() {
  return {};
}

// libshout writes to its socket without MSG_NOSIGNAL: a server gone away would raise SIGPIPE,
// whose default ends the whole program. Blocked on this thread only, the write fails with EPIPE
// instead (a lost connection, retried), and the pending signal is taken here.
void block_broken_pipe() {
  const sigset_t pipe = broken_pipe();
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void take_broken_pipe() {
  const sigset_t pipe = broken_pipe();
  const timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace talvora::broadcast

#endif
