// What the workers of one session share for as long as any of them runs: the session's liveness
// flag, its figures, where it sends, and the count of its running workers. Every worker holds the
// core by shared_ptr, so a worker that outlives its Session (stuck past the join limit) still
// finds everything it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "adaptive_playout.h"
#include "audio_tap.h"
#include "diagnostic_queue.h"
#include "gain_ramp.h"
#include "platform/platform.h"
#include "platform/udp_socket.h"
#include "result.h"
#include "session/direct_path.h"
#include "session/send_route.h"
#include "session/session_figures.h"

namespace talvora {

// What the audio threads hand on besides the link: a copy of what was captured and of what is
// played (the recorder's), and the level the partner is played at. Any may be missing.
struct SessionAudioHooks {
  std::shared_ptr<AudioTap> captured;
  std::shared_ptr<AudioTap> played;
  std::shared_ptr<const LevelSetting> partner_level;
};

// The direct path's settings from the room service's grant and the DJ's choice.
struct DirectPathOptions {
  std::optional<protocol::RoomKey> room_key;  // none (an older room service): the relay only
  bool force_relay = false;
};

// Which worker failed; decides the prefix of the status text the panel reads.
enum class SessionWorker { transmit, receive, render };

class SessionCore {
 public:
  SessionCore(platform::SocketAddress relay, std::uint32_t room, std::string device,
              platform::Platform platform, SessionAudioHooks hooks = {},
              DirectPathOptions direct = {});

  // Counts one running worker from its creation to its destruction. Made before the worker is
  // started, so a wait for the session's workers cannot miss one that is still starting.
  class WorkerLease {
   public:
    explicit WorkerLease(std::shared_ptr<SessionCore> core);
    ~WorkerLease();
    WorkerLease(WorkerLease&& other) noexcept = default;
    WorkerLease& operator=(WorkerLease&&) = delete;
    WorkerLease(const WorkerLease&) = delete;
    WorkerLease& operator=(const WorkerLease&) = delete;
    SessionCore& core() const { return *core_; }
    // A lease for a further worker, counted before this call returns.
    WorkerLease another() const { return WorkerLease(core_); }

   private:
    std::shared_ptr<SessionCore> core_;
  };

  // The session's one liveness flag: set from creation until stop, a failed start or a lost
  // output device. Every worker tests it at least every 30 ms (the keep-alive task is woken).
  bool alive() const { return running_.load(std::memory_order_acquire); }
  void end() { running_.store(false, std::memory_order_release); }
  // The flag itself, kept alive with the core, for the render thread of the engine library.
  static std::shared_ptr<std::atomic<bool>> running_flag(const std::shared_ptr<SessionCore>& core);

  // Replaces the status text with the worker's prefix and the error's text, while the session is
  // alive: a stopped session's text stays "disconnected".
  void report_failure(SessionWorker worker, const Error& error);

  // Waits until none of the session's workers runs, at most `limit`; false when some still do.
  bool wait_for_workers(std::chrono::milliseconds limit);
  int active_workers() const;

  SessionFigures figures;
  const platform::SocketAddress relay;
  const std::uint32_t room;
  const std::string device;  // the output device's friendly name
  const platform::Platform platform;
  const SessionAudioHooks hooks;
  const DirectPathOptions direct;
  // Where the TX thread sends the audio (the receive thread decides), and the path's figures.
  SendRoute route;
  PathFigures path;
  // The render thread's lines while it plays; the receive task prints them, where a write may
  // block.
  const std::shared_ptr<DiagnosticQueue> render_diagnostics = std::make_shared<DiagnosticQueue>();
  // The render thread's playout: its target, dry runs and cuts so far.
  const std::shared_ptr<PlayoutFigures> playout_figures = std::make_shared<PlayoutFigures>();

 private:
  std::atomic<bool> running_{true};
  mutable std::mutex workers_mutex_;
  std::condition_variable workers_changed_;
  int active_workers_ = 0;
};

}  // namespace talvora
