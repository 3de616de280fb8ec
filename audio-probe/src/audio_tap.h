// Where an audio thread hands on a copy of what it captured or played (the recorder takes both).
// offer() runs on the audio thread, inside its loop: it must not wait, allocate or take a lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvora {

// The clock taps are stamped on.
inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long `frames` frames at 48 kHz last.
constexpr std::int64_t frames_to_ns(std::uint32_t frames) {
  return std::int64_t{frames} * 1'000'000'000 / 48000;
}

class AudioTap {
 public:
  virtual ~AudioTap() = default;
  // `frames` interleaved stereo frames at 48 kHz (null: silence) whose first frame was captured,
  // or sounds, at `at_ns` on the steady clock.
  virtual void offer(const float* interleaved, std::uint32_t frames, std::int64_t at_ns) = 0;
};

}  // namespace talvora
