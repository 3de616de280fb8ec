// The process-wide session state. Each field is shared on its own so that every worker holds
// only the fields it uses; counters and levels are atomics, the rest sit behind their own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/udp_socket.h"
#include "state/atomic_level.h"

namespace talvora {

template <typename T>
class Locked {
 public:
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

inline constexpr float kSilenceDb = -90.0f;
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateDeviceLost = "device_lost";

// Tells one session's workers from another's: `stop` and every new `start_b2b` advance the
// generation, and a worker keeps going only while `running` is set and the generation is its own.
// Workers also register here so that a new session can wait for the previous one's to end.
class SessionGeneration {
 public:
  std::uint64_t current() const { return generation_.load(std::memory_order_acquire); }
  std::uint64_t advance() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  void worker_started();
  void worker_ended();
  // Waits until no registered worker is left, at most `timeout`; false when some still run.
  bool wait_for_workers(std::chrono::milliseconds timeout);
  int active_workers() const;

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
};

struct AppState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> tx_frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<AtomicLevel> tx_db = std::make_shared<AtomicLevel>(0.0f);
  std::shared_ptr<std::atomic<std::uint64_t>> rx_frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<AtomicLevel> rx_db = std::make_shared<AtomicLevel>(0.0f);
  std::shared_ptr<Locked<double>> latency_ms = std::make_shared<Locked<double>>(0.0);
  std::shared_ptr<std::atomic<std::uint64_t>> fec = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> plc = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Locked<std::string>> state =
      std::make_shared<Locked<std::string>>(kStateDisconnected);
  std::shared_ptr<Locked<std::optional<platform::SocketAddress>>> relay =
      std::make_shared<Locked<std::optional<platform::SocketAddress>>>(std::nullopt);
  std::shared_ptr<Locked<std::uint32_t>> room = std::make_shared<Locked<std::uint32_t>>(0);
  // The second socket handle of the session, kept for `stop`'s leave datagram.
  std::shared_ptr<std::mutex> socket_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<platform::UdpSocket>> socket =
      std::make_shared<std::optional<platform::UdpSocket>>();

  std::shared_ptr<SessionGeneration> generation = std::make_shared<SessionGeneration>();
  // Counts `stop` calls, so that a start still being set up can tell that a stop came after it
  // was asked for (the stop wins).
  std::shared_ptr<std::atomic<std::uint64_t>> stop_requests =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Back to the state of "no session": flag cleared, counters zeroed, levels at -90 dBFS,
  // socket closed. Sends nothing.
  void reset_session();
};

}  // namespace talvora
