// Ctrl-C and a termination request end the console cleanly: `on_termination` runs once, on a
// thread of its own (never inside a signal handler), and the process then exits 0.
#pragma once

#include <functional>

namespace talvora::cli {

// Call before any other thread starts, so that every thread leaves the signals to this one.
void end_cleanly_on_termination(std::function<void()> on_termination);

}  // namespace talvora::cli
