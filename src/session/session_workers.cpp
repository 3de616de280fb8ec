/*
 * Fills the three worker slots: transmit and render occupy the calling thread until they end,
 * while receive only spawns its task.
 */
#include "session/session_workers.h"

#include "session/tx_thread.h"

namespace talvora {

SessionWorkers make_audio_session_workers() {
  SessionWorkers workers;
  workers.transmit = [](SessionCore& session, platform::UdpSocket& socket) {
    return run_tx(session, socket);
  };
  workers.render = [](RenderInputs inputs) { return run_render(std::move(inputs)); };
  workers.receive = start_receive_task;
  return workers;
}

}  // namespace talvora
