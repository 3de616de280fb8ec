#include "polyphase_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace talvora {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLeastStep = 1.0 / 64;
constexpr double kMostStep = 4;

// Four floats in one register where the target has them (SSE on x86-64, NEON on arm64).
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

// One output frame from `taps` input frames: per four taps, (coefficients + between × differences)
// × input, two stereo frames per register (left, right, left, right); two sums, so that each
// addition need not wait for the one before.
void filter_portable(const float* row, const float* in, std::size_t taps, float between,
                     float* out) {
  Lanes even{0, 0, 0, 0};
  Lanes odd{0, 0, 0, 0};
  for (std::size_t quad = 0; quad < taps / 4; ++quad) {
    const float* coefficients = row + 16 * quad;
    even += (load(coefficients) + between * load(coefficients + 8)) * load(in + 8 * quad);
    odd += (load(coefficients + 4) + between * load(coefficients + 12)) * load(in + 8 * quad + 4);
  }
  const Lanes sum = even + odd;
  out[0] = sum[0] + sum[2];
  out[1] = sum[1] + sum[3];
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TALVORA_RESAMPLER_AVX2 1
// The same with four stereo frames per register and fused multiply-adds: half the work on any x86
// CPU since 2013, chosen at run time so that the build itself needs no more than SSE2.
__attribute__((target("avx2,fma"))) void filter_avx2(const float* row, const float* in,
                                                     std::size_t taps, float between, float* out) {
  const __m256 weight = _mm256_set1_ps(between);
  __m256 even = _mm256_setzero_ps();
  __m256 odd = _mm256_setzero_ps();
  const std::size_t quads = taps / 4;
  std::size_t quad = 0;
  for (; quad + 2 <= quads; quad += 2) {
    const float* coefficients = row + 16 * quad;
    even = _mm256_fmadd_ps(
        _mm256_fmadd_ps(weight, _mm256_loadu_ps(coefficients + 8), _mm256_loadu_ps(coefficients)),
        _mm256_loadu_ps(in + 8 * quad), even);
    odd = _mm256_fmadd_ps(_mm256_fmadd_ps(weight, _mm256_loadu_ps(coefficients + 24),
                                          _mm256_loadu_ps(coefficients + 16)),
                          _mm256_loadu_ps(in + 8 * quad + 8), odd);
  }
  if (quad < quads) {
    const float* coefficients = row + 16 * quad;
    even = _mm256_fmadd_ps(
        _mm256_fmadd_ps(weight, _mm256_loadu_ps(coefficients + 8), _mm256_loadu_ps(coefficients)),
        _mm256_loadu_ps(in + 8 * quad), even);
  }
  const __m256 sum = _mm256_add_ps(even, odd);
  __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
  pairs = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));  // left, right in lanes 0 and 1
  out[0] = _mm_cvtss_f32(pairs);
  out[1] = _mm_cvtss_f32(_mm_shuffle_ps(pairs, pairs, 1));
}
#endif

// The modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double x) {
  double sum = 1;
  double term = 1;
  const double quarter_square = x * x / 4;
  for (int k = 1; k < 64; ++k) {
    term *= quarter_square / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

Result<std::unique_ptr<PolyphaseResampler>> PolyphaseResampler::create(
    PolyphaseResamplerOptions options) {
  if (options.taps < 4 || options.taps % 4 != 0 || options.phases == 0 ||
      options.most_chunk_frames == 0) {
    return Error{"resampler options"};
  }
  auto resampler = std::unique_ptr<PolyphaseResampler>(new PolyphaseResampler(options));
  resampler->build_table();
#ifdef TALVORA_RESAMPLER_AVX2
  if (options.use_avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    resampler->filter_ = &filter_avx2;
  }
#endif
  return resampler;
}

PolyphaseResampler::PolyphaseResampler(PolyphaseResamplerOptions options)
    : options_(options),
      filter_(&filter_portable),
      table_(4 * std::size_t{options.taps} * options.phases),
      input_(2 * (std::size_t{options.taps} + options.most_chunk_frames), 0.0f),
      // Silence before the first input frame, so that the first output frame is that frame.
      held_(options.taps / 2 - 1) {}

void PolyphaseResampler::build_table() {
  const std::size_t taps = options_.taps;
  const std::size_t phases = options_.phases;
  const double half_span = static_cast<double>(taps) / 2;
  const double window_scale = 1 / bessel_i0(options_.kaiser_beta);
  // Phase p's tap j weighs the input frame (taps / 2 - 1 - j + p / phases) frames before the
  // output frame's position; phase `phases` is the next frame's phase 0, shifted by one tap.
  std::vector<double> rows((phases + 1) * taps);
  for (std::size_t phase = 0; phase <= phases; ++phase) {
    double* row = &rows[phase * taps];
    double sum = 0;
    for (std::size_t tap = 0; tap < taps; ++tap) {
      const double t = static_cast<double>(phase) / static_cast<double>(phases) + half_span - 1 -
                       static_cast<double>(tap);
      const double sinc = std::abs(t) < 1e-12 ? 1.0 : std::sin(kPi * t) / (kPi * t);
      const double edge = t / half_span;
      const double window =
          std::abs(edge) >= 1
              ? 0.0
              : bessel_i0(options_.kaiser_beta * std::sqrt(1 - edge * edge)) * window_scale;
      row[tap] = sinc * window;
      sum += row[tap];
    }
    // Unity gain at DC in every phase: what is left of the gain's ripple across phases would
    // otherwise modulate a tone at the rate the phase walks.
    for (std::size_t tap = 0; tap < taps; ++tap) row[tap] /= sum;
  }
  // Laid out for the filters: per four taps, the coefficients twice each (one per channel,
  // matching four interleaved stereo frames), then their differences to the next phase likewise.
  for (std::size_t phase = 0; phase < phases; ++phase) {
    float* out = &table_[phase * 4 * taps];
    for (std::size_t tap = 0; tap < taps; ++tap) {
      const std::size_t at = 16 * (tap / 4) + 2 * (tap % 4);
      const double here = rows[phase * taps + tap];
      const double next = rows[(phase + 1) * taps + tap];
      out[at] = out[at + 1] = static_cast<float>(here);
      out[at + 8] = out[at + 9] = static_cast<float>(next - here);
    }
  }
}

// Keeps the frames from index_ on at the front of input_ and appends one chunk from the supply.
bool PolyphaseResampler::take_input(Supply supply, void* context) {
  const std::size_t kept = held_ - std::min(index_, held_);
  if (kept > 0 && index_ > 0) {
    std::memmove(input_.data(), input_.data() + 2 * index_, 2 * kept * sizeof(float));
  }
  index_ -= held_ - kept;  // 0, or what lies beyond the held frames still to be passed
  held_ = kept;
  const float* chunk = nullptr;
  const std::size_t given =
      std::min<std::size_t>(supply(context, &chunk), options_.most_chunk_frames);
  if (given == 0 || chunk == nullptr) return false;
  // A step past the held frames: the chunk's first frames are passed over.
  const std::size_t passed = std::min(index_, given);
  index_ -= passed;
  std::memcpy(input_.data() + 2 * held_, chunk + 2 * passed, 2 * (given - passed) * sizeof(float));
  held_ += given - passed;
  return true;
}

std::size_t PolyphaseResampler::read(float* out, std::size_t frames, double step, Supply supply,
                                     void* context) {
  step = std::clamp(step, kLeastStep, kMostStep);
  if (last_step_ == 0) last_step_ = step;
  const std::size_t taps = options_.taps;
  const double phases = options_.phases;
  const double step_change = (step - last_step_) / static_cast<double>(frames > 0 ? frames : 1);
  std::size_t made = 0;
  for (; made < frames; ++made) {
    while (index_ + taps > held_) {
      if (!take_input(supply, context)) {
        last_step_ += step_change * static_cast<double>(made);
        return made;
      }
    }
    const double position = fraction_ * phases;
    const auto phase =
        std::min(static_cast<std::size_t>(position), std::size_t{options_.phases} - 1);
    const auto between = static_cast<float>(position - static_cast<double>(phase));
    filter_(&table_[phase * 4 * taps], &input_[2 * index_], taps, between, out + 2 * made);

    fraction_ += last_step_ + step_change * static_cast<double>(made + 1);
    const double whole = std::floor(fraction_);
    fraction_ -= whole;
    index_ += static_cast<std::size_t>(whole);
  }
  last_step_ = step;
  return made;
}

}  // namespace talvora
