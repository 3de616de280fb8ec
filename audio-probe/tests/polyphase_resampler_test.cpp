#include "polyphase_resampler.h"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace talvora {
namespace {

constexpr double kRate = 48000;

// Tones across the band, stereo with the right channel a different mix, at most -6 dBFS.
std::vector<float> test_signal(std::size_t frames) {
  std::vector<float> signal(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    signal[2 * i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440 * t) +
                                       0.15 * std::sin(2 * std::numbers::pi * 3001 * t + 0.3) +
                                       0.1 * std::sin(2 * std::numbers::pi * 15013 * t + 1.1));
    signal[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 997 * t + 0.7) +
                                           0.2 * std::sin(2 * std::numbers::pi * 9973 * t));
  }
  return signal;
}

// Hands a signal over in chunks whose sizes follow `pattern` (0: one empty answer).
struct ChunkedSupply {
  const std::vector<float>* signal;
  std::vector<std::size_t> pattern;
  std::size_t next = 0;  // frame
  std::size_t turn = 0;

  static std::size_t supply(void* self, const float** frames) {
    auto& source = *static_cast<ChunkedSupply*>(self);
    const std::size_t wanted = source.pattern[source.turn++ % source.pattern.size()];
    const std::size_t count = std::min(wanted, source.signal->size() / 2 - source.next);
    *frames = source.signal->data() + 2 * source.next;
    source.next += count;
    return count;
  }
};

// Reads `frames` output frames in periods of `period` at `steps` (one per period, cycled),
// calling read() again for the rest of a period whenever the supply had nothing.
std::vector<float> resample(const std::vector<float>& signal, std::size_t frames,
                            const std::vector<double>& steps, std::vector<std::size_t> pattern,
                            std::size_t period = 480, PolyphaseResamplerOptions options = {}) {
  auto resampler = std::move(PolyphaseResampler::create(options)).value();
  ChunkedSupply source{&signal, std::move(pattern)};
  std::vector<float> out(2 * frames);
  std::size_t done = 0;
  for (std::size_t turn = 0; done < frames; ++turn) {
    const std::size_t wanted = std::min(period, frames - done);
    std::size_t made = 0;
    for (int attempt = 0; made < wanted && attempt < 64; ++attempt) {
      made += resampler->read(out.data() + 2 * (done + made), wanted - made,
                              steps[turn % steps.size()], &ChunkedSupply::supply, &source);
    }
    if (made < wanted) break;
    done += made;
  }
  out.resize(2 * done);
  return out;
}

// libsamplerate's best converter over the whole signal at one ratio.
std::vector<float> reference_resample(const std::vector<float>& signal, double step,
                                      std::size_t frames) {
  std::vector<float> out(2 * frames + 64);
  SRC_DATA data{};
  data.data_in = signal.data();
  data.input_frames = static_cast<long>(signal.size() / 2);
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size() / 2);
  data.src_ratio = 1 / step;
  data.end_of_input = 1;
  EXPECT_EQ(src_simple(&data, SRC_SINC_BEST_QUALITY, 2), 0);
  out.resize(2 * static_cast<std::size_t>(data.output_frames_gen));
  return out;
}

double difference_db(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                     std::size_t to) {
  double signal = 0;
  double error = 0;
  for (std::size_t i = 2 * from; i < 2 * to; ++i) {
    signal += static_cast<double>(b[i]) * b[i];
    error += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
  }
  return 10 * std::log10(error / signal);
}

// At the ratios a drifting clock asks for and well beyond, the output matches libsamplerate's best
// converter fed the same signal, frame for frame: neither filter delays the signal, so the only
// alignment is to leave out the ends, where each starts from and runs into silence.
// Both filters: the AVX2 one where this CPU has it (as every x86-64 machine here does), and the
// portable one that other CPUs run.
TEST(PolyphaseResampler, MatchesTheReferenceConverter) {
  const auto signal = test_signal(48000);
  for (const bool avx2 : {true, false}) {
    PolyphaseResamplerOptions options;
    options.use_avx2 = avx2;
    for (const double step : {0.95, 0.998, 0.9995, 1.0, 1.0005, 1.002, 1.05}) {
      const auto frames = static_cast<std::size_t>(40000 / step);
      const auto ours = resample(signal, frames, {step}, {128}, 480, options);
      const auto reference = reference_resample(signal, step, frames);
      ASSERT_EQ(ours.size(), 2 * frames) << step;
      ASSERT_GE(reference.size(), 2 * frames) << step;
      EXPECT_LT(difference_db(ours, reference, 1000, frames), -90)
          << "step " << step << (avx2 ? ", AVX2 filter" : ", portable filter");
    }
  }
}

// The two filters sum in another order (and the wide one fuses its multiplies), so they agree to
// rounding only; with a tap count whose groups of four do not pair up, the wide one's last group
// is taken on its own.
TEST(PolyphaseResampler, FiltersAgree) {
  const auto signal = test_signal(12000);
  const std::vector<double> steps{1.0, 1.002, 0.998, 1.0004, 0.95, 1.05};
  for (const std::uint32_t taps : {32u, 20u}) {
    PolyphaseResamplerOptions wide{.taps = taps};
    PolyphaseResamplerOptions portable{.taps = taps, .use_avx2 = false};
    const auto a = resample(signal, 10000, steps, {128}, 480, wide);
    const auto b = resample(signal, 10000, steps, {128}, 480, portable);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << taps << ", " << i;
  }
}

// At a step of exactly 1 the table's phase 0 is a unit impulse: the input comes back unchanged,
// from its first frame on.
TEST(PolyphaseResampler, StepOneIsTheInput) {
  const auto signal = test_signal(4800);
  const auto out = resample(signal, 4000, {1.0}, {128});
  ASSERT_EQ(out.size(), 8000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], signal[i], 1e-6) << i;
}

// How the supply hands its frames over (a frame at a time, odd sizes, now and then nothing)
// changes nothing in what comes out, while the step changes every period. (A read() cut short
// by an empty supply ramps its step afresh when called again, hence not bit for bit.)
TEST(PolyphaseResampler, OutputDoesNotDependOnHowInputArrives) {
  const auto signal = test_signal(24000);
  const std::vector<double> steps{1.0, 1.002, 0.998, 1.0004, 0.95, 1.05, 0.9999};
  const auto whole = resample(signal, 20000, steps, {128});
  ASSERT_EQ(whole.size(), 40000u);
  for (const auto& pattern :
       std::vector<std::vector<std::size_t>>{{1}, {7, 128, 3, 64}, {128, 0, 5, 0, 0, 77}}) {
    const auto chunked = resample(signal, 20000, steps, pattern);
    ASSERT_EQ(chunked.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      ASSERT_NEAR(chunked[i], whole[i], 1e-5)
          << "pattern of " << pattern.size() << ", sample " << i;
    }
  }
}

// A new ratio bends the tone rather than breaking it: across steps between the controller's
// bounds (and a larger one), no output frame departs from the curve more than the tone itself
// does, measured as the largest second difference.
TEST(PolyphaseResampler, RatioChangeLeavesNoStep) {
  constexpr double kTone = 3000;
  std::vector<float> tone(2 * 48000);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] = static_cast<float>(
        0.5 * std::sin(2 * std::numbers::pi * kTone * static_cast<double>(i) / kRate));
  }
  for (const auto& steps :
       std::vector<std::vector<double>>{{1.0, 1.0, 1.002, 1.002, 0.998, 0.998}, {0.95, 1.05}}) {
    const auto out = resample(tone, 40000, steps, {128}, 100);
    ASSERT_EQ(out.size(), 80000u);
    // A sine's second difference is at most its amplitude times (2 sin(pi f step / rate))^2.
    const double most_step = *std::max_element(steps.begin(), steps.end());
    const double bound =
        0.5 * std::pow(2 * std::sin(std::numbers::pi * kTone * most_step / kRate), 2);
    double worst = 0;
    for (std::size_t i = 1000; i + 1 < out.size() / 2; ++i) {
      worst = std::max(worst, std::abs(static_cast<double>(out[2 * (i + 1)]) - 2 * out[2 * i] +
                                       out[2 * (i - 1)]));
    }
    EXPECT_LT(worst, bound * 1.001) << "steps from " << steps.front();
    EXPECT_GT(worst, bound * 0.99);  // the tone is there at all
  }
}

}  // namespace
}  // namespace talvora
