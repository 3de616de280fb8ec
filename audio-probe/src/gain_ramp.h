// The level at which the partner is played. The DJ sets it from any thread (LevelSetting); the
// render thread applies it to each period with a linear ramp from the level it last used
// (GainRamp), so a change never clicks.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvora {

class LevelSetting {
 public:
  explicit LevelSetting(float level = 1.0f) { set(level); }
  // From 0 (silent) to 1 (unity); values outside are clamped, not a number is silent. A mute
  // plays silence whatever the level.
  void set(float level, bool muted = false);
  float target() const { return target_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> target_{1.0f};
};

class GainRamp {
 public:
  // Starts at the setting's level, which must outlive the ramp.
  explicit GainRamp(const LevelSetting& setting, std::uint32_t ramp_frames = 480);

  // Render thread: scales `frames` interleaved stereo frames in place.
  void apply(float* interleaved, std::uint32_t frames);

 private:
  const LevelSetting& setting_;
  float current_;
  const float step_;  // the most the level moves per frame
};

}  // namespace talvora
