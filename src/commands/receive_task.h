// The receive task, on the async runtime: adopts the session's third socket handle, connects it
// to the relay, answers pings, measures latency from pongs, orders and decodes the partner's
// audio into the sample ring, and starts the keep-alive task and the render thread.
#pragma once

#include "commands/session_workers.h"

namespace talvora {

// Spawns the task; false when it could not be started. A start-up failure writes
// "rx_error: " + its message into the session's state.
bool start_receive_task(RxContext context, asio::io_context& runtime);

}  // namespace talvora
