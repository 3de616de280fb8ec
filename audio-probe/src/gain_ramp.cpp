/*
 * Moves the applied gain towards a level that another thread may change. apply() reads the atomic
 * target once per call, so a change takes effect from the next call, and current_ carries an
 * unfinished ramp over between calls.
 */
#include "gain_ramp.h"

#include <algorithm>
#include <cmath>

namespace talvora {

void LevelSetting::set(float level, bool muted) {
  // std::clamp would let a NaN through, as its comparisons are all false.
  if (std::isnan(level) || muted) level = 0.0f;
  target_.store(std::clamp(level, 0.0f, 1.0f), std::memory_order_relaxed);
}

GainRamp::GainRamp(const LevelSetting& setting, std::uint32_t ramp_frames)
    : setting_(setting),
      current_(setting.target()),
      step_(1.0f / static_cast<float>(std::max<std::uint32_t>(ramp_frames, 1))) {}

void GainRamp::apply(float* interleaved, std::uint32_t frames) {
  const float target = setting_.target();
  if (current_ == target) {
    if (target == 1.0f) return;
    for (std::uint32_t i = 0; i < 2 * frames; ++i) interleaved[i] *= target;
    return;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    // min and max stop exactly on the target, which lets the equality test above succeed later.
    // From 1 to 0.5 takes 240 frames at the default ramp.
    current_ =
        current_ < target ? std::min(target, current_ + step_) : std::max(target, current_ - step_);
    interleaved[2 * i] *= current_;
    interleaved[2 * i + 1] *= current_;
  }
}

}  // namespace talvora
