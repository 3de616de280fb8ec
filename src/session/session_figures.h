// What one session reports to the commands: its status text, counters, levels and latency. The
// session's workers write them; get_stats reads them. Counters and levels are atomics, the text
// and the latency sit behind their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "session/atomic_level.h"
#include "state/locked.h"

namespace talvora {

inline constexpr float kSilenceDb = -90.0f;
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateDeviceLost = "device_lost";
inline constexpr const char* kTxErrorPrefix = "tx_error: ";
inline constexpr const char* kRxErrorPrefix = "rx_error: ";
inline constexpr const char* kPathRelay = "relay";
inline constexpr const char* kPathDirect = "direct";

// The answer of get_stats; as it reads before any session.
struct SessionStats {
  std::uint64_t tx_frames = 0;
  float tx_db = 0.0f;
  std::uint64_t rx_frames = 0;
  float rx_db = 0.0f;
  double latency_ms = 0.0;
  std::uint64_t fec = 0;
  std::uint64_t plc = 0;
  std::string state = kStateDisconnected;
  std::string path = kPathRelay;  // where the partner's audio and ours go
  double rtt_ms = 0.0;            // the round trip on that path
  std::uint64_t strangers = 0;    // datagrams dropped from addresses that proved nothing
};

// What the TX thread captures, for reports: the captured process and the capture buffer's size as
// the platform gave it; 0 while nothing is captured (the size also when the platform did not
// tell).
struct CaptureFigures {
  std::atomic<std::uint32_t> pid{0};
  std::atomic<std::uint32_t> buffer_frames{0};
};

// A new session's figures: levels at silence until the first frames, state "connecting".
struct SessionFigures {
  std::atomic<std::uint64_t> tx_frames{0};
  AtomicLevel tx_db{kSilenceDb};
  std::atomic<std::uint64_t> rx_frames{0};
  AtomicLevel rx_db{kSilenceDb};
  Locked<double> latency_ms{0.0};
  std::atomic<std::uint64_t> fec{0};
  std::atomic<std::uint64_t> plc{0};
  Locked<std::string> state{kStateConnecting};
  CaptureFigures capture;
};

}  // namespace talvora
