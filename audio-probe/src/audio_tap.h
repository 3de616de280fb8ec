// Where an audio thread hands on a copy of what it captured or played (the recorder takes both).
// offer() runs on the audio thread, inside its loop: it must not wait, allocate or take a lock.
#pragma once

#include <cstdint>

#include "steady_time.h"

namespace talvora {

class AudioTap {
 public:
  virtual ~AudioTap() = default;
  // `frames` interleaved stereo frames at 48 kHz (null: silence) whose first frame was captured,
  // or sounds, at `at_ns` on the steady clock.
  virtual void offer(const float* interleaved, std::uint32_t frames, std::int64_t at_ns) = 0;
};

}  // namespace talvora
