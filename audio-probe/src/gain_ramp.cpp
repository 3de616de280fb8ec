#include "gain_ramp.h"

#include <algorithm>
#include <cmath>

namespace talvora {

GainRamp::GainRamp(float level, std::uint32_t ramp_frames)
    : target_(std::clamp(level, 0.0f, 1.0f)),
      current_(target_.load()),
      step_(1.0f / static_cast<float>(std::max<std::uint32_t>(ramp_frames, 1))) {}

void GainRamp::set(float level) {
  if (std::isnan(level)) level = 0.0f;
  target_.store(std::clamp(level, 0.0f, 1.0f), std::memory_order_relaxed);
}

void GainRamp::apply(float* interleaved, std::uint32_t frames) {
  const float target = target_.load(std::memory_order_relaxed);
  if (current_ == target) {
    if (target == 1.0f) return;
    for (std::uint32_t i = 0; i < 2 * frames; ++i) interleaved[i] *= target;
    return;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    current_ =
        current_ < target ? std::min(target, current_ + step_) : std::max(target, current_ - step_);
    interleaved[2 * i] *= current_;
    interleaved[2 * i + 1] *= current_;
  }
}

}  // namespace talvora
