// The render side's playout under clock drift and network jitter over hours, in simulated time
// (no threads, no sleeps): A's capture clock runs off B's output clock by -500, -100, +100 and
// +500 ppm while every packet is delayed by a seeded random 0-20 ms. Per case it reports the delay
// after settling (median and the widest departure from it), how much of the time it stays within
// +/- 3 ms, the ring's dry runs (silences) and emergency cuts per hour, and frames that did not
// fit into the ring.
//
//   playout_drift_bench [HOURS] [JITTER_MS]   (default 2 h, 20 ms)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "test_support/playout_simulation.h"

namespace {

using talvora::test_support::PlayoutSimulation;
using talvora::test_support::PlayoutSimulationOptions;
using talvora::test_support::simulate_playout;

constexpr double kSettleSeconds = 600;  // the adaptive target has found the link by then

struct Figures {
  double median_ms = 0;
  double below_ms = 0;  // the furthest below the median
  double above_ms = 0;  // the furthest above it
  double within_3ms = 0;
  double target_low_ms = 0;
  double target_high_ms = 0;
  std::size_t settled_dry_runs = 0;
  std::size_t dry_runs_beyond_jitter = 0;  // with a target above the largest jitter
};

Figures settled_figures(const PlayoutSimulation& run, double jitter_ms) {
  Figures figures;
  const auto from = static_cast<std::size_t>(kSettleSeconds / run.period_seconds);
  std::vector<double> delays(run.delay_ms.begin() + static_cast<std::ptrdiff_t>(from),
                             run.delay_ms.end());
  std::vector<double> sorted = delays;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  figures.median_ms = sorted[sorted.size() / 2];
  const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
  figures.below_ms = figures.median_ms - *low;
  figures.above_ms = *high - figures.median_ms;
  figures.within_3ms =
      static_cast<double>(
          std::count_if(delays.begin(), delays.end(),
                        [&](double delay) { return std::abs(delay - figures.median_ms) <= 3.0; })) /
      static_cast<double>(delays.size());
  const auto [target_low, target_high] = std::minmax_element(
      run.target_ms.begin() + static_cast<std::ptrdiff_t>(from), run.target_ms.end());
  figures.target_low_ms = *target_low;
  figures.target_high_ms = *target_high;
  for (const std::size_t period : run.dry_run_periods) {
    if (period < from) continue;
    ++figures.settled_dry_runs;
    // The target the period began with: a late packet beyond it explains the dry run.
    if (period > 0 && run.target_ms[period - 1] >= jitter_ms) ++figures.dry_runs_beyond_jitter;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 2.0;
  const double jitter_ms = argc > 2 ? std::atof(argv[2]) : 20.0;
  std::printf(
      "== playout under drift, %.1f h simulated, jitter 0-%.0f ms, settled from %.0f s ==\n", hours,
      jitter_ms, kSettleSeconds);
  std::printf("%6s | %7s %7s %7s %7s | %6s | %5s %5s | %6s %6s %6s | %7s %6s %7s | %5s\n", "ppm",
              "median", "-dev", "+dev", "max-min", "±3ms", "tgt", "tgt", "silen", "silen", "bad",
              "cut", "cut", "skipped", "lost");
  std::printf("%6s | %7s %7s %7s %7s | %6s | %5s %5s | %6s %6s %6s | %7s %6s %7s | %5s\n", "", "ms",
              "ms", "ms", "ms", "time", "low", "high", "total", "/h", "", "frames", "/h", "frames",
              "frames");
  for (const double ppm : {-500.0, -100.0, 100.0, 500.0}) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = simulate_playout(PlayoutSimulationOptions{
        .sender_ppm = ppm, .jitter_ms = jitter_ms, .seconds = hours * 3600, .seed = 7});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Figures figures = settled_figures(run, jitter_ms);
    const double settled_hours = (hours * 3600 - kSettleSeconds) / 3600;
    // Cuts move at most 960 frames each; the count is the least number of cuts.
    const double cuts = static_cast<double>(run.cut_frames) / 960.0;
    std::printf(
        "%+6.0f | %7.2f %7.2f %7.2f %7.2f | %5.1f%% | %5.1f %5.1f | %6zu %6.1f %6zu | %7llu %6.1f "
        "%7llu | %5llu   (%.0f s wall)\n",
        ppm, figures.median_ms, figures.below_ms, figures.above_ms,
        figures.below_ms + figures.above_ms, 100 * figures.within_3ms, figures.target_low_ms,
        figures.target_high_ms, run.dry_runs, figures.settled_dry_runs / settled_hours,
        figures.dry_runs_beyond_jitter, static_cast<unsigned long long>(run.cut_frames),
        cuts / hours, static_cast<unsigned long long>(run.skipped_frames),
        static_cast<unsigned long long>(run.lost_frames), wall);
  }
  std::printf(
      "silen: the ring ran dry (a silence until the raised target is back); /h counts those after "
      "settling;\nbad: dry runs after settling while the target was above the largest jitter;\n"
      "skipped: late audio dropped as play resumed after a silence (never heard as a cut).\n");
  return 0;
}
