// The bodies a session runs: the real TX, render and receive bodies, or, in tests, stand-ins that
// only wait for the session to end.
#pragma once

#include <functional>

#include "platform/udp_socket.h"
#include "render.h"
#include "result.h"
#include "session/receive_task.h"
#include "session/session_core.h"

namespace talvora {

struct SessionWorkers {
  // The TX thread's body: runs until the session ends; the socket is the session's first handle.
  std::function<Status(SessionCore&, platform::UdpSocket&)> transmit;
  // The render thread's body: plays the partner until the session ends or the device is lost.
  std::function<Status(RenderInputs)> render;
  // Spawns the receive task on the runtime; false when it could not be started.
  std::function<bool(ReceiveStart, asio::io_context&)> receive;
};

// Capture and encode (run_tx), playback (run_render), reception (start_receive_task). A body left
// empty is not run.
SessionWorkers make_audio_session_workers();

}  // namespace talvora
