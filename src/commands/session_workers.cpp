#include "commands/session_workers.h"

namespace talvora {

SessionToken::SessionToken(std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<SessionGeneration> generation, std::uint64_t session)
    : running_(std::move(running)), generation_(std::move(generation)), mine_(session) {
  generation_->worker_started();
}

SessionToken::~SessionToken() {
  generation_->worker_ended();
}

void record_worker_failure(Locked<std::string>& state, const char* prefix,
                           const std::string& message) {
  state.set(std::string(prefix) + message);
}

}  // namespace talvora
