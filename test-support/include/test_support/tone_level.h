// The amplitude of one frequency in a block of samples (one Goertzel bin), for tests that check
// which tones came through.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace talvora::test_support {

// 1.0 for a full-scale sine at `hz`. `stride` 2 reads the left channel of interleaved stereo.
inline double tone_level(std::span<const float> samples, double hz, std::size_t stride = 1,
                         double rate = 48000) {
  const std::size_t count = samples.size() / stride;
  if (count == 0) return 0.0;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double previous = 0, before = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double current = samples[i * stride] + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

}  // namespace talvora::test_support
