// What the playout's resampler does to a clean tone: a 997 Hz sine at -6 dBFS sent on a clock
// 500 ppm slow or fast (and on the same clock, for reference) through the adaptive playout in
// simulated time, no jitter. Once the loop has settled, THD+N of what was played: a 7-term
// Blackman-Harris window over 65536 samples, the fundamental's bins (+/- 10 Hz) taken out, the
// rest summed from 20 Hz to 20 kHz, over several windows (worst and median reported).
// Then the resampler's own cost: thread CPU time per second of stereo audio at a ratio 500 ppm off,
// for the playout's resampler and for libsamplerate's fastest sinc converter (callback API, as the
// playout once used it), in chunks and periods as the playout takes them.
//
//   resampler_quality_bench
#include <samplerate.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <vector>

#include "polyphase_resampler.h"
#include "test_support/fft.h"
#include "test_support/playout_simulation.h"

namespace {

using talvora::test_support::PlayoutSimulationOptions;
using talvora::test_support::simulate_playout;

constexpr double kRate = 48000;
constexpr double kTone = 997;
constexpr std::size_t kWindow = 65536;

// THD+N in dB of `samples[from, from + kWindow)`.
double thd_plus_noise_db(const std::vector<float>& samples, std::size_t from) {
  // 7-term Blackman-Harris: side lobes near -180 dB, far below what is measured.
  constexpr double kTerms[] = {0.27105140069342, 0.43329793923448, 0.21812299954311,
                               0.06592544638803, 0.01081174209837, 0.00077658482522,
                               0.00001388721735};
  std::vector<std::complex<double>> data(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) {
    double window = 0;
    for (std::size_t term = 0; term < std::size(kTerms); ++term) {
      const double sign = term % 2 == 0 ? 1.0 : -1.0;
      window += sign * kTerms[term] *
                std::cos(2 * M_PI * static_cast<double>(term * i) / static_cast<double>(kWindow));
    }
    data[i] = window * samples[from + i];
  }
  talvora::test_support::fft_in_place(data);
  const double bin_hz = kRate / static_cast<double>(kWindow);
  std::size_t peak = 1;
  for (std::size_t bin = 1; bin < kWindow / 2; ++bin) {
    if (std::norm(data[bin]) > std::norm(data[peak])) peak = bin;
  }
  const auto lobe = static_cast<std::size_t>(10.0 / bin_hz);
  double fundamental = 0;
  double rest = 0;
  for (std::size_t bin = 1; bin < kWindow / 2; ++bin) {
    const double hz = static_cast<double>(bin) * bin_hz;
    const double power = std::norm(data[bin]);
    if (bin + lobe >= peak && bin <= peak + lobe) {
      fundamental += power;
    } else if (hz >= 20 && hz <= 20000) {
      rest += power;
    }
  }
  return 10 * std::log10(rest / fundamental);
}

constexpr std::size_t kChunk = 128;
constexpr std::size_t kPeriod = 480;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A looping stereo signal handed over a chunk at a time.
struct Source {
  std::vector<float> signal;
  std::size_t next = 0;
  const float* chunk() {
    if (next + kChunk > signal.size() / 2) next = 0;
    const float* at = signal.data() + 2 * next;
    next += kChunk;
    return at;
  }
};

Source make_source() {
  Source source;
  source.signal.resize(2 * 48000);
  for (std::size_t i = 0; i < source.signal.size(); ++i) {
    source.signal[i] = 0.5f * static_cast<float>(std::sin(0.13 * static_cast<double>(i)));
  }
  return source;
}

// Microseconds of this thread's CPU per second of output.
double ours_us_per_second(double seconds, double step) {
  Source source = make_source();
  auto resampler = std::move(talvora::PolyphaseResampler::create()).value();
  std::vector<float> out(2 * kPeriod);
  const auto supply = [](void* context, const float** frames) -> std::size_t {
    *frames = static_cast<Source*>(context)->chunk();
    return kChunk;
  };
  const auto periods = static_cast<std::size_t>(seconds * kRate / kPeriod);
  const double start = thread_seconds();
  for (std::size_t i = 0; i < periods; ++i)
    resampler->read(out.data(), kPeriod, step, supply, &source);
  return (thread_seconds() - start) * 1e6 / seconds;
}

double libsamplerate_us_per_second(double seconds, double step) {
  Source source = make_source();
  const auto supply = [](void* context, float** frames) -> long {
    *frames = const_cast<float*>(static_cast<Source*>(context)->chunk());
    return kChunk;
  };
  int error = 0;
  SRC_STATE* state = src_callback_new(supply, SRC_SINC_FASTEST, 2, &error, &source);
  std::vector<float> out(2 * kPeriod);
  const auto periods = static_cast<std::size_t>(seconds * kRate / kPeriod);
  const double start = thread_seconds();
  for (std::size_t i = 0; i < periods; ++i) src_callback_read(state, 1 / step, kPeriod, out.data());
  const double spent = thread_seconds() - start;
  src_delete(state);
  return spent * 1e6 / seconds;
}

}  // namespace

int main() {
  std::printf("== THD+N of a %.0f Hz sine at -6 dBFS through the adaptive playout ==\n", kTone);
  std::printf("%9s | %9s %9s | %s\n", "sender", "worst", "median", "windows");
  {
    // The measurement's own floor: the tone as sent, in float, without the playout.
    std::vector<float> sent(kWindow);
    for (std::size_t i = 0; i < kWindow; ++i) {
      sent[i] =
          0.5f * static_cast<float>(std::sin(2 * M_PI * kTone * static_cast<double>(i) / kRate));
    }
    std::printf("%9s | %6.1f dB %9s | the tone as sent\n", "floor", thd_plus_noise_db(sent, 0), "");
  }
  constexpr double kSeconds = 240;
  constexpr double kRecordFrom = 180;  // settled: the loop's ratio barely moves any more
  for (const double ppm : {-500.0, 0.0, 500.0}) {
    const auto run = simulate_playout(PlayoutSimulationOptions{
        .sender_ppm = ppm,
        .seconds = kSeconds,
        .signal =
            [](std::uint64_t frame) {
              return 0.5f * static_cast<float>(
                                std::sin(2 * M_PI * kTone * static_cast<double>(frame) / kRate));
            },
        .record_from_seconds = kRecordFrom});
    std::vector<double> figures;
    for (std::size_t from = 0; from + kWindow <= run.played.size(); from += kWindow) {
      figures.push_back(thd_plus_noise_db(run.played, from));
    }
    std::sort(figures.begin(), figures.end());
    std::printf("%+5.0f ppm | %6.1f dB %6.1f dB | %zu x %zu samples, dry runs %llu\n", ppm,
                figures.back(), figures[figures.size() / 2], figures.size(), kWindow,
                static_cast<unsigned long long>(run.dry_runs));
  }

  std::printf(
      "\n== the resampler's CPU per second of stereo audio at 500 ppm, 128-frame chunks ==\n");
  constexpr double kCostSeconds = 120;
  for (int round = 0; round < 3; ++round) {
    std::printf("round %d: playout's resampler %7.1f us, libsamplerate SINC_FASTEST %7.1f us\n",
                round + 1, ours_us_per_second(kCostSeconds, 1.0005),
                libsamplerate_us_per_second(kCostSeconds, 1.0005));
  }
  return 0;
}
