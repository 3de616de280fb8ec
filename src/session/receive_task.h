// The receive task, on the async runtime: adopts the session's third socket handle (it sends to
// the relay; unconnected, since the direct path arrives on it too), starts the receive thread
// (which reads the socket and decodes the partner's audio into the sample ring the render thread
// plays) and the keep-alive task, answers the pings and measures latency from the pongs the thread
// hands it, and prints the audio threads' lines.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>

#include "platform/udp_socket.h"
#include "sample_ring.h"
#include "session/session_core.h"

namespace talvora {

struct ReceiveStart {
  SessionCore::WorkerLease lease;  // counts the task until it has ended
  platform::UdpSocket socket;      // the third handle, already non-blocking
  SampleRingProducer ring;
  std::shared_ptr<std::atomic<bool>> audio_ready;  // set once decoded audio is in the ring
};

// Spawns the task; false when it could not be started. A start-up failure is reported to the
// session as the receive side's.
bool start_receive_task(ReceiveStart start, asio::io_context& runtime);

}  // namespace talvora
