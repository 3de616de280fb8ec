// SIGINT and SIGTERM close the window as the user would: the session stops, the leave is sent,
// the process exits 0. Ctrl-C in a terminal also interrupts the web view's processes (they share
// the terminal's process group); their end is then part of closing, not a crash.
#pragma once

#include <glib.h>

namespace talvora::app {

class TerminationSignals {
 public:
  // Installs the handlers; `close(data)` runs on the default main loop after a signal arrived.
  TerminationSignals(void (*close)(void* data), void* data);
  ~TerminationSignals();  // restores the previous handlers
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // True from the moment a signal was delivered, before the main loop has seen it.
  static bool received();

 private:
  void (*close_)(void*);
  void* data_;
  guint source_ = 0;
};

}  // namespace talvora::app
