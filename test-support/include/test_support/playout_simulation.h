// Drives AdaptivePlayout with simulated clocks, no threads and no sleeps: a sender whose clock
// runs `sender_ppm` off produces a 10 ms packet per its period, each arriving after a random
// delay (in order, as the receive task's hold-back leaves them) and pushed into the sample ring;
// an output clock `output_ppm` off takes a period from the playout. Records, per period, how old
// the frame at the ring's head is (from its sending to the end of the period that plays it), and
// on request what was played, for measuring the resampler's effect on a known signal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "adaptive_playout.h"
#include "sample_ring.h"

namespace talvora::test_support {

struct PlayoutSimulationOptions {
  double sender_ppm = 0;
  double output_ppm = 0;
  double jitter_ms = 0;  // each packet's extra delay, uniform in [0, jitter_ms]
  // A receiver that stops taking packets for `stall_ms` from `stall_at_seconds` on, then takes
  // all that waited at once (never when stall_ms is 0).
  double stall_at_seconds = 0;
  double stall_ms = 0;
  double seconds = 60;
  std::uint32_t period_frames = 480;
  std::uint32_t seed = 1;
  AdaptivePlayoutOptions playout{};
  // The sender's frame n (one channel, copied to both); a ramp of period 97 when empty.
  std::function<float(std::uint64_t)> signal{};
  // Keeps the left channel of every output period from this many seconds on (never when < 0).
  double record_from_seconds = -1;
};

struct PlayoutSimulation {
  std::vector<double> delay_ms;   // per output period
  std::vector<double> target_ms;  // the controller's target per output period
  std::uint64_t dry_runs = 0;
  std::uint64_t cut_frames = 0;
  std::uint64_t skipped_frames = 0;  // skipped as play resumed after running dry
  std::uint64_t lost_frames = 0;     // did not fit into the ring
  double period_seconds = 0.01;
  std::vector<std::size_t> dry_run_periods;  // the output periods in which the ring ran dry
  std::vector<float> played;                 // left channel, from record_from_seconds on
};

inline PlayoutSimulation simulate_playout(const PlayoutSimulationOptions& options) {
  constexpr double kRate = 48000;
  constexpr std::uint32_t kPacketFrames = 480;
  const double send_period = kPacketFrames / kRate / (1 + options.sender_ppm * 1e-6);
  const double output_period = options.period_frames / kRate / (1 + options.output_ppm * 1e-6);

  auto [producer, consumer] = make_sample_ring();
  auto playout = std::move(AdaptivePlayout::create(options.period_frames, options.playout)).value();
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> jitter(0, options.jitter_ms / 1000);
  std::vector<float> packet(2 * kPacketFrames);
  std::vector<float> out(2 * std::size_t{options.period_frames});

  PlayoutSimulation result;
  result.period_seconds = output_period;
  std::uint64_t sent = 0;
  std::uint64_t pushed_frames = 0;
  double next_arrival = jitter(random);
  const double stall_end = options.stall_at_seconds + options.stall_ms / 1000;
  const auto taken_at = [&](double arrival) {
    return arrival >= options.stall_at_seconds && arrival < stall_end ? stall_end : arrival;
  };
  for (double now = output_period; now <= options.seconds; now += output_period) {
    while (taken_at(next_arrival) <= now) {
      for (std::uint32_t i = 0; i < kPacketFrames; ++i) {
        const std::uint64_t frame = sent * kPacketFrames + i;
        const float value =
            options.signal ? options.signal(frame) : 0.25f * static_cast<float>(frame % 97) / 97.0f;
        packet[2 * i] = packet[2 * i + 1] = value;
      }
      const std::size_t fitted = producer.push_frames(packet.data(), kPacketFrames);
      result.lost_frames += kPacketFrames - fitted;
      pushed_frames += fitted;
      producer.mark_arrival(static_cast<std::int64_t>(taken_at(next_arrival) * 1e9), kPacketFrames);
      ++sent;
      next_arrival = std::max(next_arrival, sent * send_period + jitter(random));
    }
    const std::uint64_t dry_before = playout->dry_runs();
    playout->fill(consumer, out.data(), options.period_frames,
                  static_cast<std::int64_t>(now * 1e9));
    if (playout->dry_runs() != dry_before) result.dry_run_periods.push_back(result.delay_ms.size());
    if (options.record_from_seconds >= 0 && now >= options.record_from_seconds) {
      for (std::uint32_t i = 0; i < options.period_frames; ++i) result.played.push_back(out[2 * i]);
    }
    const double head = static_cast<double>(pushed_frames - consumer.waiting_frames());
    const double head_sent = head / kRate / (1 + options.sender_ppm * 1e-6);
    result.delay_ms.push_back((now + output_period - head_sent) * 1000);
    result.target_ms.push_back(playout->controller().target_frames() / kRate * 1000);
  }
  result.dry_runs = playout->dry_runs();
  result.cut_frames = playout->cut_frames();
  result.skipped_frames = playout->skipped_frames();
  return result;
}

}  // namespace talvora::test_support
