// Holds the calling thread's real-time registration for a scope, ending it on exit when it
// succeeded (MMCSS asks for AvRevertMmThreadCharacteristics before the thread ends).
#pragma once

#include "platform/realtime.h"

namespace talvora::platform {

class ProAudioScope {
 public:
  explicit ProAudioScope(RealtimeScheduler& scheduler)
      : scheduler_(scheduler), registered_(scheduler.register_pro_audio_thread()) {}
  ~ProAudioScope() {
    if (registered_) scheduler_.unregister_pro_audio_thread();
  }
  ProAudioScope(const ProAudioScope&) = delete;
  ProAudioScope& operator=(const ProAudioScope&) = delete;

  bool registered() const { return registered_; }

 private:
  RealtimeScheduler& scheduler_;
  bool registered_;
};

}  // namespace talvora::platform
