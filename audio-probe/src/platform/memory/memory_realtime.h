// Real-time registration without a scheduler service: prints the same "RT: " lines and counts.
#pragma once

#include <atomic>

#include "platform/realtime.h"

namespace talvora::platform {

class MemoryRealtimeScheduler : public RealtimeScheduler {
 public:
  bool register_pro_audio_thread() override;
  void begin_timer_resolution() override { timer_depth_.fetch_add(1); }
  void end_timer_resolution() override { timer_depth_.fetch_sub(1); }

  // Test controls.
  void set_registration_succeeds(bool succeeds) { succeeds_.store(succeeds); }
  int registrations() const { return registrations_.load(); }
  int fallbacks() const { return fallbacks_.load(); }
  int timer_depth() const { return timer_depth_.load(); }

 private:
  std::atomic<bool> succeeds_{true};
  std::atomic<int> registrations_{0};
  std::atomic<int> fallbacks_{0};
  std::atomic<int> timer_depth_{0};
};

}  // namespace talvora::platform
