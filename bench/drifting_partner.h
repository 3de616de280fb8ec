// A partner of our own for the real-audio benchmark: no capture, a click track encoded into the
// link's 10 ms Opus frames by the engine's own encoder and sent through the relay like a session's
// audio, paced by a clock that runs `ppm` parts per million off the machine's. On one machine
// every PulseAudio sink shares the system clock, so this is how a session meets a partner whose
// sound card is off.
//
// The partner's clock is simulated: packet n leaves at start + n * 10 ms / (1 + ppm * 1e-6) on the
// steady clock (positive ppm: a fast partner, more than 100 packets per second). Every packet holds
// a quiet 500 Hz tone (-26 dBFS), so that any gap is heard as silence at the sink; the first packet
// of every hundred, one second of the partner's own time, starts with a 5 ms 3 kHz burst; the
// moments those packets were due are kept, so a click heard at a sink is timed from when the
// partner made it, whatever the sending thread's own lateness.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "result.h"

namespace talvora::bench {

struct DriftingPartnerOptions {
  std::uint16_t relay_port = 0;  // the relay on 127.0.0.1
  std::uint32_t room = 0;
  double ppm = 0;
};

// How late the sending thread was against its own schedule.
struct SendLateness {
  std::uint64_t packets = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::uint64_t over_5_ms = 0;  // packets sent 5 ms or more after they were due
};

class DriftingPartner {
 public:
  // Opens the socket, joins the room and starts sending at once. Fails with the reason.
  static Result<std::unique_ptr<DriftingPartner>> start(const DriftingPartnerOptions& options);
  // Stops sending and leaves the room.
  ~DriftingPartner();
  DriftingPartner(const DriftingPartner&) = delete;
  DriftingPartner& operator=(const DriftingPartner&) = delete;

  // The steady-clock moments (seconds, CLOCK_MONOTONIC) the click packets were due, in order.
  std::vector<double> click_times() const;
  // Over the packets due from `from` to `to` (steady-clock seconds).
  SendLateness lateness(double from, double to) const;
  // Whether the sending thread runs with SCHED_FIFO, as a session's audio threads ask for.
  bool realtime() const { return realtime_.load(); }

 private:
  DriftingPartner(const DriftingPartnerOptions& options, int socket_handle);
  void run();

  DriftingPartnerOptions options_;
  int socket_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<bool> realtime_{false};
  mutable std::mutex mutex_;
  std::vector<double> clicks_;
  struct Sent {
    double due = 0;  // seconds
    float late_ms = 0;
  };
  std::vector<Sent> sent_;
  std::thread thread_;
};

}  // namespace talvora::bench
