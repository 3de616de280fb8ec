#pragma once

#include <atomic>

#include "session_flag.h"

namespace talvora {

// A session flag a test can end, and that remembers whether the code under test cleared it.
struct FlagForTest : SessionFlag {
  bool alive() const override { return running.load(); }
  void clear_running() override {
    running.store(false);
    cleared.store(true);
  }
  std::atomic<bool> running{true};
  std::atomic<bool> cleared{false};
};

}  // namespace talvora
