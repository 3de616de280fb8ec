// The TX thread: captures the DJ software's process tree, encodes 10 ms frames and sends them to
// the relay, with a join every 5 s and a ping every 2 s. While rekordbox is not running it keeps
// the session, sends no audio and shows "tx_error: rekordbox no está corriendo" in the state,
// until rekordbox is back (CaptureFollower).
#pragma once

#include "commands/session_workers.h"
#include "result.h"

namespace talvora {

inline constexpr const char* kErrorComInit = "COM init failed";
inline constexpr const char* kErrorRekordboxNotRunning = "rekordbox no está corriendo";
inline constexpr const char* kTxErrorPrefix = "tx_error: ";

// The thread's body; success when it ended because its session stopped.
Status run_tx(TxContext& context, const SessionToken& token);

// Starts the TX thread detached; false when the thread could not be created. A failed body
// writes "tx_error: " + its message into the session's state.
bool start_tx_thread(TxContext context);

}  // namespace talvora
