// The receive thread: the receive path's real-time half. It takes every datagram off the session's
// socket as it arrives, decodes the partner's audio into the sample ring at once (a missing packet
// is concealed when the playout cannot wait for it) and hands pings and pongs to the receive task.
// It runs with the audio threads' real-time request, so a stalled shared worker delays no packet.
// Its loop allocates nothing, takes no lock and prints nothing (lines go through `diagnostics`).
#pragma once

#include <atomic>
#include <memory>

#include "diagnostic_queue.h"
#include "platform/udp_socket.h"
#include "result.h"
#include "sample_ring.h"
#include "session/control_queue.h"
#include "session/session_core.h"

namespace talvora {

struct ReceiveThreadStart {
  SessionCore::WorkerLease lease;  // counts the thread until it has ended
  platform::UdpSocket socket;      // a handle of the session's socket, read only by the thread
  SampleRingProducer ring;
  std::shared_ptr<std::atomic<bool>> audio_ready;  // set once decoded audio is in the ring
  std::shared_ptr<ControlQueue> control;           // pings and pongs for the receive task
};

// Starts the thread (it runs until the session ends; a start-up failure is reported to the
// session as the receive side's). False when no thread could be started.
bool start_receive_thread(ReceiveThreadStart start);

}  // namespace talvora
