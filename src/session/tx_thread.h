// The TX thread: captures the DJ software's process tree, encodes 10 ms frames and sends them to
// the relay, with a join every 5 s and a ping every 2 s. While rekordbox is not running it keeps
// the session, sends no audio and shows "tx_error: rekordbox no está corriendo" in the state,
// until rekordbox is back (CaptureFollower).
#pragma once

#include "platform/udp_socket.h"
#include "result.h"
#include "session/session_core.h"

namespace talvora {

inline constexpr const char* kErrorComInit = "COM init failed";
inline constexpr const char* kErrorRekordboxNotRunning = "rekordbox no está corriendo";
// The capture's stream was invalidated; the follower opens a new one at its next check.
inline constexpr const char* kErrorCaptureLost = "captura: device desconectado";

// The thread's body; success when it ended because its session ended. `socket` is the session's
// first handle; it is closed on the way out.
Status run_tx(SessionCore& session, platform::UdpSocket& socket);

}  // namespace talvora
