// What the sender's connection needs from the system, one file per platform
// (sender_platform_posix.cpp, sender_platform_windows.cpp).
#pragma once

#include "result.h"

namespace talvora::broadcast {

// Once per process, before the first connection: Winsock on Windows, nothing elsewhere.
Status start_networking();

// On the sender thread, before it writes: a write to a server gone away must fail as a lost
// connection, not end the program.
void block_broken_pipe();

// After a failed write: takes what block_broken_pipe() left pending.
void take_broken_pipe();

}  // namespace talvora::broadcast
