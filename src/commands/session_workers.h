// What a session hands its workers: each gets only the fields it uses, plus a token that says
// whether its session is still the live one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/udp_socket.h"
#include "state/app_state.h"

namespace asio {
class io_context;
}

namespace talvora {

// Held by every worker of one session for as long as it runs. start_b2b makes the tokens of the
// TX thread and the receive task before starting them (TxContext::token, RxContext::token), so a
// later start_b2b that waits for the previous session's workers cannot miss one still starting.
class SessionToken {
 public:
  // `session` is the generation the session was started under (TxContext/RxContext carry it).
  SessionToken(std::shared_ptr<std::atomic<bool>> running,
               std::shared_ptr<SessionGeneration> generation, std::uint64_t session);
  ~SessionToken();
  SessionToken(const SessionToken&) = delete;
  SessionToken& operator=(const SessionToken&) = delete;

  // Another token of the same session, registered before this call returns: a worker that
  // starts a further worker makes its token here, so the session is never seen without workers.
  std::unique_ptr<SessionToken> another() const {
    return std::make_unique<SessionToken>(running_, generation_, mine_);
  }

  // True while the session runs and no later stop or start has replaced it.
  bool alive() const {
    return running_->load(std::memory_order_acquire) && generation_->current() == mine_;
  }
  // Clears the shared flag (the render thread on a lost device); only while still current.
  void clear_running() {
    if (generation_->current() == mine_) running_->store(false, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<SessionGeneration> generation_;
  std::uint64_t mine_;
};

struct TxContext {
  platform::SocketAddress relay;
  std::uint32_t room = 0;
  std::shared_ptr<std::atomic<bool>> running;
  platform::UdpSocket socket;  // the first handle
  std::shared_ptr<std::atomic<std::uint64_t>> tx_frames;
  std::shared_ptr<AtomicLevel> tx_db;
  std::shared_ptr<Locked<std::string>> state;
  std::shared_ptr<SessionGeneration> generation;
  std::uint64_t session = 0;  // this session's generation
  platform::Platform platform;
  std::unique_ptr<SessionToken> token;  // registered for this worker; keep it until the worker ends
};

struct RxContext {
  std::string device;
  platform::SocketAddress relay;
  std::uint32_t room = 0;
  platform::UdpSocket socket;  // the third handle, already non-blocking
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<std::uint64_t>> rx_frames;
  std::shared_ptr<AtomicLevel> rx_db;
  std::shared_ptr<Locked<double>> latency_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> fec;
  std::shared_ptr<std::atomic<std::uint64_t>> plc;
  std::shared_ptr<Locked<std::string>> state;
  std::shared_ptr<SessionGeneration> generation;
  std::uint64_t session = 0;  // this session's generation
  platform::Platform platform;
  std::unique_ptr<SessionToken> token;  // registered for this worker; keep it until the worker ends
};

// Starts the session's workers. Neither waits for the worker to end; a worker that fails writes
// its error into `state` itself. Returns false only when the worker could not be started.
struct SessionWorkers {
  std::function<bool(TxContext)> start_tx;
  std::function<bool(RxContext, asio::io_context&)> start_receive;
};

// Writes "tx_error: "/"rx_error: " + message into `state`, replacing whatever it held.
void record_worker_failure(Locked<std::string>& state, const char* prefix,
                           const std::string& message);

}  // namespace talvora
