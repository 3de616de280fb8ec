// Helpers of the audio session tests: a 997 Hz source, the spectrum of what an endpoint played,
// and waiting for a condition.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/memory/memory_audio_system.h"
#include "test_support/fft.h"

namespace talvora::testing_support {

using namespace std::chrono_literals;

// A sine on both channels, phase-continuous over the process's timeline.
inline platform::MemorySignal sine(double frequency, float amplitude) {
  return [frequency, amplitude](std::uint64_t first, float* out, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const double phase =
          2.0 * std::numbers::pi * frequency * static_cast<double>(first + i) / 48000.0;
      out[2 * i] = out[2 * i + 1] = amplitude * static_cast<float>(std::sin(phase));
    }
  };
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The left channel of the last `frames` frames of an interleaved recording.
inline std::vector<float> last_left(const std::vector<float>& interleaved, std::size_t frames) {
  const std::size_t total = interleaved.size() / 2;
  frames = std::min(frames, total);
  std::vector<float> left(frames);
  for (std::size_t i = 0; i < frames; ++i) left[i] = interleaved[2 * (total - frames + i)];
  return left;
}

inline double level_db(const std::vector<float>& samples) {
  double sum = 0.0;
  for (float value : samples) sum += double{value} * value;
  return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// Frequency of the strongest bin of a Hann-windowed FFT over the first power-of-two samples.
inline double peak_frequency(const std::vector<float>& samples) {
  std::size_t size = 1;
  while (size * 2 <= samples.size()) size *= 2;
  std::vector<std::complex<double>> bins(size);
  for (std::size_t i = 0; i < size; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (size - 1));
    bins[i] = samples[i] * window;
  }
  test_support::fft_in_place(bins);
  std::size_t best = 1;
  for (std::size_t k = 1; k < size / 2; ++k) {
    if (std::abs(bins[k]) > std::abs(bins[best])) best = k;
  }
  // Parabolic interpolation between the neighbouring bins.
  const double left = std::abs(bins[best - 1]);
  const double middle = std::abs(bins[best]);
  const double right = std::abs(bins[best + 1]);
  const double offset = 0.5 * (left - right) / (left - 2 * middle + right);
  return (static_cast<double>(best) + offset) * 48000.0 / static_cast<double>(size);
}

}  // namespace talvora::testing_support
