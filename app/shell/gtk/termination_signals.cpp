/*
 * Carries SIGINT and SIGTERM from signal context to the main loop: the handler sets a flag and
 * writes to a pipe, and a watch on the pipe calls close on the loop's thread. The flag and pipe
 * belong to the process, so one instance should exist at a time.
 */
#include "shell/gtk/termination_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace talvora::app {

namespace {

std::atomic<bool> g_received{false};
int g_wake[2] = {-1, -1};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

// Async-signal-safe: a flag and one byte into a pipe the main loop watches.
void on_signal(int) {
  g_received.store(true, std::memory_order_relaxed);
  const char byte = 1;
  // The pipe does not block, so a full one loses the byte harmlessly: unread bytes already wake
  // the loop.
  [[maybe_unused]] const ssize_t written = write(g_wake[1], &byte, 1);
}

}  // namespace

TerminationSignals::TerminationSignals(void (*close)(void* data), void* data)
    : close_(close), data_(data) {
  // The pipe is kept for later instances. If it cannot be made, source_ stays 0 and the signals
  // keep their previous handling.
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  source_ = g_unix_fd_add(
      g_wake[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer self) -> gboolean {
        char drained[16];
        // Empties the pipe, so several signals at once lead to one close.
        while (read(fd, drained, sizeof drained) > 0) {
        }
        auto* signals = static_cast<TerminationSignals*>(self);
        signals->close_(signals->data_);
        return G_SOURCE_CONTINUE;
      },
      this);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_previous_int);
  sigaction(SIGTERM, &action, &g_previous_term);
}

TerminationSignals::~TerminationSignals() {
  if (source_ == 0) return;
  sigaction(SIGINT, &g_previous_int, nullptr);
  sigaction(SIGTERM, &g_previous_term, nullptr);
  g_source_remove(source_);
}

bool TerminationSignals::received() {
  return g_received.load(std::memory_order_relaxed);
}

}  // namespace talvora::app
