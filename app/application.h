// The desktop program's start-up: the process entry with its timer bracket, and the application
// run that builds the shared state and the services and opens the window.
#pragma once

#include <string>

#include "embed/embedded_page.h"
#include "platform/platform.h"
#include "result.h"

namespace talvora::app {

struct ApplicationOptions {
  const EmbeddedPage* page = nullptr;
  std::string start_query;           // test builds only
  bool test_report_channel = false;  // test builds only
  std::string driver_script;         // bench builds only (ShellSettings::driver_script)
  bool fatal_error_window = true;    // off in tests, where nobody dismisses a message box
};

// Builds the state and the services, opens the window and returns when it has been closed; any
// session still running is stopped (its leave datagram sent) and its workers joined (bounded by
// kWorkerJoinLimit) before returning.
Status run_application(const ApplicationOptions& options, const platform::Platform& platform);

// The process entry: raises the timer resolution, runs the application, restores the resolution
// (whichever way the run ends) and turns a failed run into the fatal error. Returns the exit code.
int run_process(const ApplicationOptions& options, const platform::Platform& platform);

// Ends the process with `code` once run_process has returned, without static destructors: a
// session worker left behind stuck, or the bridge's pool, must not see the globals they use
// destroyed; and the libraries' teardown only costs the user time after the window has gone.
// Standard streams are flushed first.
[[noreturn]] void end_process(int code);

}  // namespace talvora::app
