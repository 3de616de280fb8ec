/*
 * Keeps a count of running workers under one mutex, raised and lowered by leases, so that a waiter
 * can sleep until it reaches zero.
 */
#include "session/session_core.h"

namespace talvora {

SessionCore::SessionCore(platform::SocketAddress relay_address, std::uint32_t room_number,
                         std::string device_name, platform::Platform platform_backend,
                         SessionAudioHooks audio_hooks, DirectPathOptions direct_options)
    : relay(relay_address),
      room(room_number),
      device(std::move(device_name)),
      platform(std::move(platform_backend)),
      hooks(std::move(audio_hooks)),
      direct(direct_options) {}

SessionCore::WorkerLease::WorkerLease(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->workers_mutex_);
  ++core_->active_workers_;
}

SessionCore::WorkerLease::~WorkerLease() {
  if (!core_) return;  // moved from
  {
    std::lock_guard lock(core_->workers_mutex_);
    --core_->active_workers_;
  }
  // The lease still owns the core here, so the condition variable outlives this call even for the
  // last holder.
  core_->workers_changed_.notify_all();
}

std::shared_ptr<std::atomic<bool>> SessionCore::running_flag(
    const std::shared_ptr<SessionCore>& core) {
  // Shares the core's ownership count but points at the flag, so holding the flag keeps the whole
  // core alive.
  return std::shared_ptr<std::atomic<bool>>(core, &core->running_);
}

void SessionCore::report_failure(SessionWorker worker, const Error& error) {
  const char* prefix = worker == SessionWorker::transmit ? kTxErrorPrefix : kRxErrorPrefix;
  figures.state.with([&](std::string& state) {
    // Tested under the text's lock: stop clears the flag before it writes "disconnected", so that
    // write lands last.
    if (alive()) state = prefix + error.message;
  });
}

bool SessionCore::wait_for_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(workers_mutex_);
  return workers_changed_.wait_for(lock, limit, [this] { return active_workers_ == 0; });
}

int SessionCore::active_workers() const {
  std::lock_guard lock(workers_mutex_);
  return active_workers_;
}

}  // namespace talvora
