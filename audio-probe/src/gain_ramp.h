// The level at which the partner is played: set from any thread, applied by the render thread
// to each period with a linear ramp from the level it last used, so a change never clicks.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvora {

class GainRamp {
 public:
  explicit GainRamp(float level = 1.0f, std::uint32_t ramp_frames = 480);

  // From any thread: the level from 0 (silent) to 1 (unity); values outside are clamped.
  void set(float level);
  float target() const { return target_.load(std::memory_order_relaxed); }

  // Render thread: scales `frames` interleaved stereo frames in place.
  void apply(float* interleaved, std::uint32_t frames);

 private:
  std::atomic<float> target_;
  float current_;
  const float step_;  // the most the level moves per frame
};

}  // namespace talvora
