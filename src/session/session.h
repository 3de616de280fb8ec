// One session: the live audio link between this DJ and the partner. It owns everything the link
// runs on: the socket handles, the TX thread, the receive task (with its keep-alive task) on the
// async runtime, the render thread, the sample ring between them, its figures and its one liveness
// flag. README.md beside this file maps the threads and who owns what.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/udp_socket.h"
#include "result.h"
#include "session/session_core.h"
#include "session/session_workers.h"

namespace talvora {

// How long a next start or the process's end waits for a session's workers. They test their flag
// at least every 30 ms, so only a worker stuck in a blocking call reaches it; that one is left
// behind (it holds what it uses) and reported on standard error.
inline constexpr std::chrono::milliseconds kWorkerJoinLimit{2500};

struct SessionSettings {
  platform::SocketAddress relay;
  std::uint32_t room = 0;
  std::string device;
  platform::Platform platform;
  SessionWorkers workers;
  asio::io_context* runtime = nullptr;  // runs the receive task; none: no receive side
  SessionAudioHooks hooks{};
  DirectPathOptions direct{};
};

class Session {
 public:
  // A session that is starting: alive, state "connecting", no socket, no worker.
  explicit Session(SessionSettings settings);
  ~Session();  // finishes the session (bounded wait for its workers)
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Binds the socket, sends the first join and makes the workers' handles. On failure every handle
  // is closed, the session ends and reads "disconnected".
  Status open();
  // Keeps the handle for stop's leave and reads "connected"; false (every handle closed) when a
  // stop came first.
  bool commit();
  // Starts the TX thread, the render thread and the receive task. Returns at once; starts nothing
  // once the session was finished.
  void start_workers();

  // Ends the session without waiting for its workers: the leave goes out through the kept handle,
  // which is then closed, and the state reads "disconnected". Nothing is sent a second time.
  void stop();
  // Ends the session without a leave (its successor or the process's end) and waits at most
  // `limit` for its workers, joining its threads; false when some worker still runs after it.
  // Later calls wait no more.
  bool finish(std::chrono::milliseconds limit = kWorkerJoinLimit);

  bool alive() const { return core_->alive(); }
  // The liveness flag itself, for what must end with the session (a recording).
  std::shared_ptr<const std::atomic<bool>> liveness() const {
    return SessionCore::running_flag(core_);
  }
  std::uint32_t room() const { return core_->room; }
  // "connected" of a session whose flag the render thread cleared reads "device_lost" from now on.
  SessionStats stats();
  int active_workers() const { return core_->active_workers(); }
  SessionCore& core() { return *core_; }

 private:
  void start_transmit();
  void start_render(SampleRingConsumer ring, std::shared_ptr<std::atomic<bool>> audio_ready);

  std::shared_ptr<SessionCore> core_;
  SessionWorkers workers_;
  asio::io_context* runtime_;

  // The handles of a session being opened; moved to their workers by start_workers.
  std::optional<platform::UdpSocket> opened_;
  std::optional<platform::UdpSocket> tx_handle_;
  std::optional<platform::UdpSocket> rx_handle_;
  std::optional<platform::UdpSocket> pending_kept_;

  // The second handle, kept for stop's leave; also makes commit and stop exclusive.
  std::mutex kept_mutex_;
  std::optional<platform::UdpSocket> kept_;

  // finish may be called from the next start and the process's end, start_workers beside them.
  std::mutex threads_mutex_;
  std::thread transmit_thread_;
  std::thread render_thread_;
  bool finished_ = false;
};

}  // namespace talvora
