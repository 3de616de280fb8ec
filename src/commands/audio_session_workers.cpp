/*
 * Fills the session's two start hooks with the real audio workers, so code holding a
 * SessionWorkers starts them without depending on either directly.
 */
#include "commands/audio_session_workers.h"

#include "commands/receive_task.h"
#include "commands/tx_thread.h"

namespace talvora {

SessionWorkers make_audio_session_workers() {
  SessionWorkers workers;
  workers.start_tx = [](TxContext context) { return start_tx_thread(std::move(context)); };
  workers.start_receive = [](RxContext context, asio::io_context& runtime) {
    return start_receive_task(std::move(context), runtime);
  };
  return workers;
}

}  // namespace talvora
