// The live broadcast's cost on this machine:
//   1. the audio threads' hand-off per 10 ms period (this DJ's captured block and the partner's
//      played block) through the taps a session holds: the recorder's alone, then the recorder's
//      and the broadcast's (the session's TeeTap) with a broadcast running to Debian's Icecast on
//      loopback, in the same run; only the offers are timed. Two ways:
//      - burst: periods back to back, the consumers given 110 ms to drain after every 100, as the
//        recording's own hand-off benchmark (audio_session_bench) measures it: warm caches;
//      - paced: one period every 10 ms, as the audio threads run, with the recorder's writer and
//        the broadcast's sender working in between: what a period costs after a sleep (cold
//        caches), with its spread, and the process's CPU per minute of audio (the writer's FLAC,
//        the sender's mixing, encoding and sending) and the server's.
//   2. the encoders' CPU per minute of audio: Ogg Opus (libopusenc) and MP3 (LAME) at 128, 192
//      and 320 kbit/s, fed the sender's 20 ms chunks of a set-like signal (two tones and noise).
// Build and run in the release preset:
//   cmake --build --preset release -j2 --target broadcast_bench
//   build/release/bench/broadcast_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broadcaster.h"
#include "recorder.h"
#include "set_feed.h"
#include "steady_time.h"
#include "stream_encoder.h"
#include "test_support/icecast_server.h"
#include "test_support/process_cpu.h"

// Counts the timed thread's heap allocations (the offers must make none).
#include "counting_allocator.h"

using talvora::bench::allocations;
using talvora::bench::counting_this_thread;

namespace talvora {
namespace {

using namespace std::chrono_literals;
using broadcast::StreamFormat;

constexpr double kRate = 48000;
constexpr std::uint32_t kPeriodFrames = 480;
constexpr const char* kPassword = "bench-on-air";

// Ten seconds of a set-like signal, interleaved stereo: a tone per side and some noise.
const std::vector<float>& set_signal() {
  static const std::vector<float> signal = [] {
    std::vector<float> samples(2 * static_cast<std::size_t>(10 * kRate));
    std::minstd_rand random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double tones = 0.2 * std::sin(2 * std::numbers::pi * 440 * t) +
                           0.2 * std::sin(2 * std::numbers::pi * 1320 * t);
      samples[2 * i] = static_cast<float>(tones) + noise(random);
      samples[2 * i + 1] = static_cast<float>(tones) + noise(random);
    }
    return samples;
  }();
  return signal;
}

double process_cpu_seconds() {
  return test_support::cpu_seconds(::getpid());
}

enum class Pace { burst, paced };

void hand_off_per_period(benchmark::State& state, bool with_broadcast, Pace pace) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("talvora-bench-broadcast-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto path = folder / (with_broadcast ? "with-broadcast.flac" : "alone.flac");
  std::filesystem::remove(path);
  auto recorder = std::make_shared<recording::Recorder>();
  if (!recorder->start(path, steady_now_ns())) {
    state.SkipWithError("the recording could not start");
    return;
  }
  std::shared_ptr<AudioTap> own = recording::Recorder::tap(recorder, recording::Source::own);
  std::shared_ptr<AudioTap> partner =
      recording::Recorder::tap(recorder, recording::Source::partner);

  std::optional<test_support::IcecastServer> server;
  std::shared_ptr<broadcast::Broadcaster> broadcaster;
  if (with_broadcast) {
    server.emplace(TALVORA_ICECAST_BINARY, kPassword);
    if (!server->start()) {
      state.SkipWithError("icecast2 did not start");
      return;
    }
    broadcaster = std::make_shared<broadcast::Broadcaster>();
    broadcast::BroadcastSettings settings;
    settings.link.server = *broadcast::parse_server_url(server->url());
    settings.link.mount = "/bench.opus";
    settings.link.password = kPassword;
    settings.link.format = StreamFormat::ogg_opus;
    settings.link.bitrate_kbps = 128;
    settings.room = "Room BENCH";
    if (!broadcaster->start(settings, steady_now_ns()) ||
        !broadcaster->first_outcome(10s).connected) {
      state.SkipWithError("the broadcast did not connect");
      return;
    }
    own = std::make_shared<recording::TeeTap>(
        own, broadcast::Broadcaster::tap(broadcaster, recording::Source::own));
    partner = std::make_shared<recording::TeeTap>(
        partner, broadcast::Broadcaster::tap(broadcaster, recording::Source::partner));
  }

  const std::vector<float>& signal = set_signal();
  const std::size_t signal_periods = signal.size() / (2 * kPeriodFrames);
  std::vector<double> periods_ns;
  periods_ns.reserve(static_cast<std::size_t>(state.max_iterations));
  allocations = 0;
  const double cpu_before = process_cpu_seconds();
  const double server_cpu_before = server ? test_support::cpu_seconds(server->pid()) : 0;
  auto next = std::chrono::steady_clock::now();
  std::size_t period = 0;
  for (auto _ : state) {
    if (pace == Pace::paced) {
      next += 10ms;
      std::this_thread::sleep_until(next);
    } else if (period > 0 && period % 100 == 0) {
      std::this_thread::sleep_for(110ms);
    }
    const float* block = signal.data() + 2 * kPeriodFrames * (period++ % signal_periods);
    counting_this_thread = true;
    const auto begin = std::chrono::steady_clock::now();
    const std::int64_t at_ns = steady_now_ns();
    own->offer(block, kPeriodFrames, at_ns);
    partner->offer(block, kPeriodFrames, at_ns);
    const auto end = std::chrono::steady_clock::now();
    counting_this_thread = false;
    const std::chrono::duration<double> took = end - begin;
    state.SetIterationTime(took.count());
    periods_ns.push_back(took.count() * 1e9);
  }
  const double audio_minutes = static_cast<double>(period) * 0.01 / 60;
  const double cpu = process_cpu_seconds() - cpu_before;
  std::sort(periods_ns.begin(), periods_ns.end());
  const auto at = [&](double quantile) {
    return periods_ns[static_cast<std::size_t>(quantile *
                                               static_cast<double>(periods_ns.size() - 1))];
  };
  state.counters["p50_ns"] = at(0.5);
  state.counters["p99_ns"] = at(0.99);
  state.counters["max_ns"] = periods_ns.back();
  state.counters["allocations"] = static_cast<double>(allocations.load());
  state.counters["rec_dropped"] = static_cast<double>(recorder->status().dropped_blocks);
  // In bursts the audio runs faster than the clock: CPU per minute of audio only when paced.
  if (pace == Pace::paced) state.counters["cpu_ms_per_min"] = cpu * 1000 / audio_minutes;
  if (broadcaster) {
    if (pace == Pace::paced) {
      state.counters["server_cpu_ms_per_min"] =
          (test_support::cpu_seconds(server->pid()) - server_cpu_before) * 1000 / audio_minutes;
    }
    broadcaster->stop();
    const broadcast::BroadcastStatus done = broadcaster->status();
    state.counters["cast_dropped"] = static_cast<double>(done.dropped_blocks);
    state.counters["cast_seconds"] = done.seconds;
    if (done.error) state.SkipWithError(done.error->message.c_str());
  }
  (void)recorder->stop();
  std::filesystem::remove_all(folder);
}

void BM_HandOff(benchmark::State& state, bool with_broadcast, Pace pace) {
  hand_off_per_period(state, with_broadcast, pace);
}
BENCHMARK_CAPTURE(BM_HandOff, recording_burst, false, Pace::burst)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(3000);
BENCHMARK_CAPTURE(BM_HandOff, recording_and_broadcast_burst, true, Pace::burst)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(3000);
BENCHMARK_CAPTURE(BM_HandOff, recording_paced, false, Pace::paced)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(2000);
BENCHMARK_CAPTURE(BM_HandOff, recording_and_broadcast_paced, true, Pace::paced)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->Iterations(2000);

// One minute of audio per iteration, in the sender's 20 ms chunks; the encoder is made outside the
// timing (once per connection in a broadcast).
void encoder_per_minute(benchmark::State& state, StreamFormat format) {
  constexpr std::uint32_t kChunkFrames = 960;
  const auto bitrate = static_cast<std::uint32_t>(state.range(0));
  const std::vector<float>& signal = set_signal();
  const std::size_t signal_chunks = signal.size() / (2 * kChunkFrames);
  const std::size_t minute_chunks = static_cast<std::size_t>(60 * kRate) / kChunkFrames;
  std::string out;
  out.reserve(1 << 20);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = broadcast::make_encoder(broadcast::EncoderSettings{
        format, bitrate, static_cast<std::uint32_t>(kRate), "Room BENCH", "Bench"});
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
    std::unique_ptr<broadcast::StreamEncoder> encoder = std::move(*made);
    state.ResumeTiming();
    for (std::size_t chunk = 0; chunk < minute_chunks; ++chunk) {
      const float* at = signal.data() + 2 * kChunkFrames * (chunk % signal_chunks);
      if (!encoder->encode(at, kChunkFrames, out)) {
        state.SkipWithError("the encoder failed");
        return;
      }
      if (out.size() > (1 << 19)) {
        bytes += out.size();
        out.clear();
      }
    }
    (void)encoder->finish(out);
    bytes += out.size();
    out.clear();
  }
  // The bitrate the encoder kept to, to check that the figures are for the rate asked for.
  state.counters["kbit_per_s"] =
      static_cast<double>(bytes) * 8 / 1000 / (60 * static_cast<double>(state.iterations()));
}

void BM_EncoderPerMinuteOggOpus(benchmark::State& state) {
  encoder_per_minute(state, StreamFormat::ogg_opus);
}
void BM_EncoderPerMinuteMp3(benchmark::State& state) {
  encoder_per_minute(state, StreamFormat::mp3);
}
BENCHMARK(BM_EncoderPerMinuteOggOpus)
    ->Arg(128)
    ->Arg(192)
    ->Arg(320)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_EncoderPerMinuteMp3)
    ->Arg(128)
    ->Arg(192)
    ->Arg(320)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace talvora

BENCHMARK_MAIN();
