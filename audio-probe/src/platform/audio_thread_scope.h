// Holds a thread's audio set-up for a scope: AudioSystem::initialize_thread() on entry and, when
// it succeeded, finish_thread() on exit, so that a thread that used audio devices leaves the
// component model as it found it (every successful CoInitializeEx needs its CoUninitialize).
#pragma once

#include "platform/audio_system.h"

namespace talvora::platform {

class AudioThreadScope {
 public:
  explicit AudioThreadScope(AudioSystem& audio)
      : audio_(audio), status_(audio.initialize_thread()) {}
  ~AudioThreadScope() {
    if (status_.ok()) audio_.finish_thread();
  }
  AudioThreadScope(const AudioThreadScope&) = delete;
  AudioThreadScope& operator=(const AudioThreadScope&) = delete;

  const Status& status() const { return status_; }

 private:
  AudioSystem& audio_;
  Status status_;
};

}  // namespace talvora::platform
