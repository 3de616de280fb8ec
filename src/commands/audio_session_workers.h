// The session's audio workers: the TX thread and the receive task (which starts the keep-alive
// task and the render thread), as the session commands start them.
#pragma once

#include "commands/session_workers.h"

namespace talvora {

SessionWorkers make_audio_session_workers();

}  // namespace talvora
