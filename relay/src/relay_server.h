// The relay's socket loop: one UDP socket, datagrams in batches through recvmmsg, decisions from
// RelayCore, forwards and acks out in batches through sendmmsg, straight from the receive
// buffers. All buffers are made in `create`; the loop allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "control_key.h"
#include "relay_core.h"
#include "relay_limits.h"
#include "result.h"
#include "socket_address.h"

namespace talvora::relay {

struct RelayServerOptions {
  SocketAddress listen;
  ControlKey key;  // not configured: control from loopback sources only
  RelayLimits limits;
  int socket_buffer_bytes = 4 << 20;        // asked for; the kernel may cap it
  std::chrono::seconds stats_interval{60};  // 0: no periodic counters
  std::function<Clock()> clock;             // empty: the system's clocks
  std::FILE* log = stderr;                  // room and counter lines; null: none
  bool publish_snapshots = false;           // keep snapshot() current (for the metrics page)
};

// The counters as the forwarding thread last published them (about once a second).
struct RelaySnapshot {
  RelayCounters counters;
  std::size_t rooms = 0;
  std::size_t members = 0;
  std::uint64_t sent = 0;
  std::uint64_t send_errors = 0;
};

class RelayServer final : public RelayEvents {
 public:
  static Result<std::unique_ptr<RelayServer>> create(RelayServerOptions options);
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The bound address (the port is filled in when 0 was asked for).
  const SocketAddress& local_address() const { return local_; }

  // Serves until `stop` is set, checking it at least every kWakeInterval. Returns an error
  // only for a failure of the socket itself.
  Status run(const std::atomic<bool>& stop);

  // Datagrams handed to the kernel (forwards and acks); readable from any thread.
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  // Only while `run` is not running.
  const RelayCore& core() const { return *core_; }
  void log_counters() const;
  // Readable from any thread; all zero until the loop first published (publish_snapshots).
  RelaySnapshot snapshot() const;

  void room_opened(std::uint32_t room) override;
  void room_closed(std::uint32_t room, RoomCloseReason reason) override;

 private:
  struct Buffers;

  RelayServer(int socket, RelayServerOptions options);
  void send_batch(std::size_t count);
  void periodic(Clock now);

  int socket_;
  RelayServerOptions options_;
  SocketAddress local_;
  std::unique_ptr<RelayCore> core_;
  std::unique_ptr<Buffers> buffers_;
  std::atomic<std::uint64_t> sent_{0};
  std::uint64_t send_errors_ = 0;
  std::uint64_t next_sweep_us_ = 0;
  std::uint64_t next_stats_us_ = 0;
  mutable std::mutex snapshot_mutex_;
  RelaySnapshot snapshot_;
};

// The system's monotonic and wall clocks in microseconds.
Clock system_clock_now();

}  // namespace talvora::relay
