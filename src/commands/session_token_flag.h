// A session token seen through the engine's SessionFlag, for workers that live in the engine.
#pragma once

#include <memory>

#include "commands/session_workers.h"
#include "session_flag.h"

namespace talvora {

class SessionTokenFlag : public SessionFlag {
 public:
  explicit SessionTokenFlag(std::unique_ptr<SessionToken> token) : token_(std::move(token)) {}
  bool alive() const override { return token_->alive(); }
  void clear_running() override { token_->clear_running(); }

 private:
  std::unique_ptr<SessionToken> token_;
};

// The token a worker was handed, or a freshly registered one when start_b2b made none.
inline std::unique_ptr<SessionToken> take_token(
    std::unique_ptr<SessionToken>& handed, const std::shared_ptr<std::atomic<bool>>& running,
    const std::shared_ptr<SessionGeneration>& generation, std::uint64_t session) {
  if (handed) return std::move(handed);
  return std::make_unique<SessionToken>(running, generation, session);
}

}  // namespace talvora
