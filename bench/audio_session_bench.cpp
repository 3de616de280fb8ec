// The audio link's cost and delay on this machine:
//   1. the codec floor: libopus encode + decode of one 10 ms stereo frame with the link's settings;
//   2. two whole sessions (TX, receive, render on both sides) through a running talvora-relay on
//      the in-memory platform against a bare pipeline of the same shape (BareAudioPipeline) built
//      in the same run: CPU per 10 ms of audio, and heap allocations while each runs;
//   3. the delay from capture on A to playback on B, from clicks played on A, per start offset,
//      with the machine's stalls beside it (bench::StallProbe) and every click's delay in order.
// Build and run in the release preset:
//   cmake --build --preset release -j2 --target audio_session_bench talvora-relay
//   build/release/bench/audio_session_bench [--delay-only] [--realtime-receive] [--realtime-relay]
//     [--lossy [--lossy-seed N]] [--side-by-side] [--one-window [--trace-allocations]]
//     [--keep-cpus-awake]
// --realtime-receive schedules the async runtime's workers (the receive task) like the audio
// threads, to see how much of the delay on a busy machine is the receive task waiting for a CPU.
// --realtime-relay schedules the relay's threads below the audio threads' real-time priority: a
// relay is another machine, so this machine's load should not reach it; shared here, it is the
// one hop between the two sessions that any busy process delays.
// --lossy measures only the link through a lossy proxy (measure_lossy_link); --lossy-seed N
// draws another network (26 unless told).
// --keep-cpus-awake keeps the CPUs from idling while the delays are measured (bench::IdlePollers):
// on this VM an idle CPU comes back late now and then, which no real machine does.
// --side-by-side measures only the CPU of the bare pipeline and the sessions running at once.
// --one-window measures one bare and one sessions window only (to run under a profiler);
// --trace-allocations also prints a backtrace for each heap allocation in the sessions window.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bare_audio_pipeline.h"
#include "commands/recording_commands.h"
#include "commands/session_commands.h"
#include "link_frame.h"
#include "opus_codec.h"
#include "platform/linux/realtime_scheduler_linux.h"
#include "platform/memory/memory_platform.h"
#include "protocol.h"
#include "runtime/async_runtime.h"
#include "session/session_workers.h"
#include "test_support/lossy_udp_proxy.h"
#include "test_support/process_cpu.h"
#include "tests/audio_test_support.h"
#include "tests/relay_test_process.h"

#include "counting_allocator.h"
#include "linux_machine.h"

namespace {

using talvora::bench::allocations;
using talvora::bench::counting_this_thread;

// --trace-allocations: each counted allocation prints its thread's name and a backtrace.
thread_local bool tracing_this_thread = false;  // inside a trace: its own allocations pass

// backtrace_symbols_fd writes straight to the descriptor, without allocating.
void trace_allocation(std::size_t size) {
  if (tracing_this_thread) return;
  tracing_this_thread = true;
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  char line[96];
  const int length =
      std::snprintf(line, sizeof line, "== allocation of %zu bytes on thread '%s'\n", size, name);
  (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(length));
  void* frames[24];
  backtrace_symbols_fd(frames, backtrace(frames, 24), STDERR_FILENO);
  tracing_this_thread = false;
}

}  // namespace

namespace talvora {
namespace {

using namespace std::chrono_literals;

std::vector<float> sine_frame(std::uint32_t index) {
  std::vector<float> frame(kLinkFrameValues);
  for (std::size_t i = 0; i < kLinkFrameFrames; ++i) {
    const double t = static_cast<double>(index * kLinkFrameFrames + i) / 48000.0;
    frame[2 * i] = frame[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 997.0 * t));
  }
  return frame;
}

// One encoder and one decoder over 100 frames of a sine; a round encodes and decodes one frame.
class CodecRounds {
 public:
  CodecRounds() {
    for (std::uint32_t i = 0; i < kFrames; ++i) frames_.push_back(sine_frame(i));
  }

  // The decoded frame count of round `index`.
  int round(std::size_t index) {
    const int size = encoder_.encode(frames_[index % kFrames].data(), packet_);
    return decoder_.decode({packet_.data(), static_cast<std::size_t>(size)}, decoded_.data(), 1920);
  }

 private:
  static constexpr std::uint32_t kFrames = 100;
  LinkEncoder encoder_ = std::move(LinkEncoder::create()).value();
  LinkDecoder decoder_ = std::move(LinkDecoder::create()).value();
  std::vector<std::vector<float>> frames_;
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(4000);
  std::vector<float> decoded_ = std::vector<float>(3840);
};

void BM_CodecFloor(benchmark::State& state) {
  CodecRounds codec;
  std::size_t next = 0;
  for (auto _ : state) {
    const int produced = codec.round(next);
    benchmark::DoNotOptimize(produced);
    next = (next + 1) % 100;
  }
}
BENCHMARK(BM_CodecFloor)->Unit(benchmark::kMicrosecond);

// What recording costs an audio thread per 10 ms period: the TX thread's captured block and the
// render thread's played block handed to the recorder's rings (a copy each, no wait), while its
// writer drains them. The writer is given time to drain every 100 periods, outside the timing,
// so that the blocks are copied rather than dropped.
void BM_RecordingHandOffPerPeriod(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("talvora-bench-recording-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  recording::Recorder recorder;
  if (!recorder.start(folder / "hand-off.flac", steady_now_ns())) {
    state.SkipWithError("the recording could not start");
    return;
  }
  const std::vector<float> block(2 * 480, 0.1f);
  std::int64_t periods = 0;
  allocations = 0;
  for (auto _ : state) {
    counting_this_thread = true;
    const std::int64_t now = steady_now_ns();
    recorder.offer(recording::Source::own, block.data(), 480, now);
    recorder.offer(recording::Source::partner, block.data(), 480, now);
    counting_this_thread = false;
    if (++periods % 100 == 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(110ms);
      state.ResumeTiming();
    }
  }
  state.counters["allocations"] = static_cast<double>(allocations.load());
  state.counters["dropped"] = static_cast<double>(recorder.status().dropped_blocks);
  (void)recorder.stop();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordingHandOffPerPeriod)->Unit(benchmark::kNanosecond)->Iterations(3000);

// The same with the caches emptied before each frame, as when other threads ran in between.
void BM_CodecFloorColdCache(benchmark::State& state) {
  auto encoder = std::move(LinkEncoder::create()).value();
  auto decoder = std::move(LinkDecoder::create()).value();
  const auto frame = sine_frame(0);
  std::vector<std::uint8_t> packet(4000);
  std::vector<float> decoded(3840);
  std::vector<std::uint8_t> evict(16 << 20);
  std::uint8_t fill = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(evict.begin(), evict.end(), ++fill);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    const int size = encoder.encode(frame.data(), packet);
    benchmark::DoNotOptimize(
        decoder.decode({packet.data(), static_cast<std::size_t>(size)}, decoded.data(), 1920));
  }
}
BENCHMARK(BM_CodecFloorColdCache)->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// User and system CPU seconds of this process so far.
std::pair<double, double> user_and_system_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Context switches of all threads of this process so far.
std::uint64_t context_switches() {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

double measure_codec_floor_us() {
  CodecRounds codec;
  constexpr int kRounds = 5000;
  const double start = process_cpu_seconds();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(codec.round(i));
  return (process_cpu_seconds() - start) / kRounds * 1e6;
}

// CPU that one bare wake-up of a thread sleeping until the next 10 ms costs on this machine: the
// price every event-driven audio thread pays once per period before doing any work.
double measure_bare_wake_us() {
  constexpr int kWakes = 200;
  double cost = 0.0;
  std::thread sleeper([&] {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    timespec start{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kWakes; ++i) {
      next += 10ms;
      while (std::chrono::steady_clock::now() < next) never.wait_until(lock, next);
    }
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    cost = (static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
            static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-3) /
           kWakes;
  });
  sleeper.join();
  return cost;
}

struct Side {
  explicit Side(const std::string& output) {
    world.processes->add(100, "rekordbox.exe");
    endpoint = world.audio->add_endpoint(output, platform::MemoryEndpointOptions{960, 40});
    device = output;
  }
  // The in-memory audio stack, with the audio threads scheduled as the product schedules them
  // on this system (SCHED_FIFO where permitted).
  platform::Platform platform() const {
    return platform::Platform{world.audio, world.processes,
                              std::make_shared<platform::RealtimeSchedulerLinux>()};
  }
  platform::MemoryPlatform world = platform::make_memory_platform();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::string endpoint;
  std::string device;
};

// Bursts of 2 ms of 2 kHz every 500 ms on the process's own timeline.
constexpr std::uint64_t kClickEvery = 24000;
constexpr std::uint64_t kClickLength = 96;

// Repeats `table` (one value a frame, on both channels) along the process's timeline. Made once,
// as the bare pipeline's sender does: making the process's sound is no part of the sessions' cost.
platform::MemorySignal looped(std::shared_ptr<const std::vector<float>> table) {
  return [table](std::uint64_t first, float* out, std::uint32_t frames) {
    std::size_t at = first % table->size();
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = out[2 * i + 1] = (*table)[at];
      if (++at == table->size()) at = 0;
    }
  };
}

platform::MemorySignal clicks() {
  auto table = std::make_shared<std::vector<float>>(kClickEvery, 0.0f);
  for (std::uint64_t i = 0; i < kClickLength; ++i) {
    (*table)[i] =
        0.8f * static_cast<float>(std::sin(2 * M_PI * 2000.0 * static_cast<double>(i) / 48000.0));
  }
  return looped(std::move(table));
}

// A 440 Hz sine: 12000 frames hold exactly 110 of its cycles.
platform::MemorySignal quiet_sine() {
  auto table = std::make_shared<std::vector<float>>(12000);
  for (std::size_t i = 0; i < table->size(); ++i) {
    (*table)[i] =
        0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
  }
  return looped(std::move(table));
}

// "median a, min b, max c, max-min d ms (n)" over a non-empty list: the columns of the delay
// tables.
std::string summary(std::vector<double> delays) {
  std::sort(delays.begin(), delays.end());
  char text[160];
  std::snprintf(text, sizeof text, "%6.1f %6.1f %6.1f %7.1f  (%3zu)", delays[delays.size() / 2],
                delays.front(), delays.back(), delays.back() - delays.front(), delays.size());
  return text;
}

// Two sessions in one room of a running relay: A plays clicks, B a quiet sine. B starts `phase`
// before A, which sets where B's render periods fall against A's capture periods; on real
// machines that offset is arbitrary.
class SessionPair {
 public:
  // `through`: where the sessions send instead of the relay itself (a proxy in front of it).
  SessionPair(testing_support::RelayProcess& relay, AsyncRuntime& runtime, std::uint32_t room,
              std::chrono::microseconds phase, const std::string& through = {})
      : a_("Bench A"), b_("Bench B") {
    a_.world.audio->play(100, clicks());
    b_.world.audio->play(100, quiet_sine());
    if (!relay.open_room(room).ok()) {
      error_ = "could not open the room on the relay";
      return;
    }
    for (Side* side : {&b_, &a_}) {
      SessionEnvironment environment{make_audio_session_workers(), side->platform(),
                                     &runtime.context()};
      const std::string& address = through.empty() ? relay.address() : through;
      if (auto started = start_b2b(address, room, side->device, *side->state, environment);
          !started) {
        error_ = "start_b2b: " + started.error().message;
        return;
      }
      if (side == &b_) std::this_thread::sleep_for(phase);
    }
  }
  ~SessionPair() {
    stop(*a_.state);
    stop(*b_.state);
    end_session(*a_.state);
    end_session(*b_.state);
  }

  const std::string& error() const { return error_; }
  // B records the set into `folder`.
  Status record_on_b(const std::filesystem::path& folder) {
    auto started = start_recording(*b_.state, "BENCH", [&] { return Result(folder); });
    if (!started) return started.error();
    return {};
  }
  recording::RecordingStatus recording_on_b() { return recording_status(*b_.state); }
  // B's playout so far: its target, dry runs and cut audio.
  std::string b_playout() const {
    const PlayoutFigures& figures = *b_.state->session.get()->core().playout_figures;
    char text[120];
    std::snprintf(text, sizeof text, "target %.1f ms, %llu dry runs, %.1f ms cut, %.1f ms skipped",
                  figures.target_frames.load() / 48.0,
                  static_cast<unsigned long long>(figures.dry_runs.load()),
                  static_cast<double>(figures.cut_frames.load()) / 48.0,
                  static_cast<double>(figures.skipped_frames.load()) / 48.0);
    return text;
  }
  // What the receivers made of the link so far: both sides' playouts and counters, B's target.
  struct LinkFigures {
    std::uint64_t dry_runs = 0;
    double target_ms = 0;
    std::uint64_t decoded = 0;
    std::uint64_t fec = 0;
    std::uint64_t plc = 0;
    std::uint64_t concealed = 0;  // frames made up, heard in place of audio
    std::uint64_t stand_ins = 0;  // of which for packets that came too late
  };
  LinkFigures link_figures() const {
    LinkFigures figures;
    for (const Side* side : {&a_, &b_}) {
      const PlayoutFigures& playout = *side->state->session.get()->core().playout_figures;
      const auto stats = get_stats(*side->state);
      figures.dry_runs += playout.dry_runs.load();
      figures.decoded += stats.rx_frames;
      figures.fec += stats.fec;
      figures.plc += stats.plc;
      figures.concealed += playout.concealed_frames.load();
      figures.stand_ins += playout.stand_ins.load();
    }
    figures.target_ms =
        b_.state->session.get()->core().playout_figures->target_frames.load() / 48.0;
    return figures;
  }
  std::uint64_t frames_encoded() const {
    return get_stats(*a_.state).tx_frames + get_stats(*b_.state).tx_frames;
  }

  struct Delays {
    std::vector<double> to_render;
    std::vector<double> to_sound;
  };
  // Clicks produced on A's timeline at k * 500 ms and found on B's endpoint, timed twice on B:
  // when the render thread handed the click to the endpoint (the write that carried it, plus the
  // click's place in that write at 48 kHz, so that a click late in its block is not counted
  // early), and when the endpoint plays it (frame m sounds at the stream's start + 10 ms +
  // m / 48 kHz). Clicks heard in the first `settle` are left out.
  Delays click_delays(std::chrono::milliseconds settle) const {
    const auto played = b_.world.audio->played(b_.endpoint);
    const auto produced_origin = *a_.world.audio->play_started_at(100);
    const auto played_origin = *b_.world.audio->render_started_at(b_.endpoint);
    const auto milliseconds = [](auto duration) {
      return std::chrono::duration<double, std::milli>(duration).count();
    };
    Delays delays;
    std::size_t frame = 0;
    const std::size_t total = played.size() / 2;
    while (frame < total) {
      // B hears nothing else from A: the first loud frame after silence starts a click.
      if (std::abs(played[2 * frame]) < 0.2f) {
        ++frame;
        continue;
      }
      const auto into = std::chrono::nanoseconds(frame * 1'000'000'000ULL / 48000);
      const auto sounds_at = played_origin + 10ms + into;
      const double since_origin =
          std::chrono::duration<double>(sounds_at - produced_origin).count() * 48000.0;
      const std::uint64_t click = static_cast<std::uint64_t>(since_origin) / kClickEvery;
      const auto produced_at = produced_origin + std::chrono::nanoseconds(click * kClickEvery *
                                                                          1'000'000'000ULL / 48000);
      const auto write = b_.world.audio->write_of(b_.endpoint, frame);
      if (write && into >= settle) {
        const auto place =
            std::chrono::nanoseconds((frame - write->first_frame) * 1'000'000'000ULL / 48000);
        delays.to_render.push_back(milliseconds(write->at + place - produced_at));
        delays.to_sound.push_back(milliseconds(sounds_at - produced_at));
      }
      frame += kClickEvery / 2;  // past this click's tail
    }
    return delays;
  }

 private:
  Side a_;
  Side b_;
  std::string error_;
};

// What a process used over one measuring window.
struct CpuWindow {
  double cpu_us = 0;     // this process, per 10 ms, less the in-process relay
  double user_us = 0;    // of which user space
  double system_us = 0;  // and kernel
  double relay_us = 0;   // the relay, per 10 ms
  double switches = 0;   // thread switches of this process per 10 ms
  std::uint64_t allocations = 0;
  double frames = 0;  // frames encoded per 10 ms, both sides
};

constexpr auto kCpuWindow = 8s;

// Measures over kCpuWindow; `relay_seconds` and `frames` read the relay's CPU so far and the
// frames encoded so far, `in_process_relay` says whether the relay's CPU is part of this process.
template <typename RelaySeconds, typename Frames>
CpuWindow measure_window(RelaySeconds relay_seconds, Frames frames, bool in_process_relay) {
  const std::uint64_t frames_before = frames();
  const double cpu_before = process_cpu_seconds();
  const double relay_before = relay_seconds();
  const std::uint64_t switches_before = context_switches();
  const auto [user_before, system_before] = user_and_system_seconds();
  allocations = 0;
  talvora::bench::counting_all = true;
  std::this_thread::sleep_for(kCpuWindow);
  talvora::bench::counting_all = false;
  const double cpu = process_cpu_seconds() - cpu_before;
  const double relay_cpu = relay_seconds() - relay_before;
  const auto [user_after, system_after] = user_and_system_seconds();

  const double periods = std::chrono::duration<double>(kCpuWindow).count() / 0.010;
  CpuWindow window;
  window.allocations = allocations.load();
  window.relay_us = relay_cpu / periods * 1e6;
  window.cpu_us = (cpu - (in_process_relay ? relay_cpu : 0.0)) / periods * 1e6;
  window.user_us = (user_after - user_before) / periods * 1e6;
  window.system_us = (system_after - system_before) / periods * 1e6;
  window.switches = static_cast<double>(context_switches() - switches_before) / periods;
  window.frames = static_cast<double>(frames() - frames_before) / periods;
  return window;
}

void print_window(const char* what, const CpuWindow& window) {
  std::printf("%-9s | %8.2f %8.2f %8.2f | %8.2f | %8.1f | %6.2f | %llu\n", what, window.cpu_us,
              window.user_us, window.system_us, window.relay_us, window.switches, window.frames,
              static_cast<unsigned long long>(window.allocations));
}

// The bare pipeline and the sessions running at once, each timed on its own threads' clocks: a
// window that this VM makes slow for one it makes slow for the other, so their ratio holds where
// the alternated windows' figures wander by twice. The VM's host also takes both CPUs away for
// tens of milliseconds every few seconds (docs/DEVELOPING.md), and bills the time to whichever
// thread it caught running; the stall probe marks those windows, and the ratio is given both over
// all windows and over the windows it found clean. Prints each window and returns the median
// ratio of the sides (the relays apart) over the clean windows, or over all where none was clean,
// or a negative value when the sessions do not start.
double measure_side_by_side(testing_support::RelayProcess& relay, AsyncRuntime& runtime,
                            std::uint32_t room) {
  // Many short windows: a host stall spoils one of them, not the whole measure.
  constexpr int kWindows = 40;
  constexpr auto kWindow = 1s;
  bench::BareAudioPipeline bare;
  SessionPair pair(relay, runtime, room, 0us);
  if (!pair.error().empty()) {
    std::fprintf(stderr, "%s\n", pair.error().c_str());
    return -1;
  }
  bench::StallProbe probe;
  std::this_thread::sleep_for(2s);
  const double periods = std::chrono::duration<double>(kWindow).count() / 0.010;
  std::vector<double> ratios;
  std::vector<double> clean_ratios;
  for (int window = 0; window < kWindows; ++window) {
    const double from = bench::monotonic_seconds();
    const double process_before = process_cpu_seconds();
    const double probe_before = probe.cpu_seconds();
    const double bare_before = bare.sides_cpu_seconds();
    const double bare_relay_before = bare.relay_cpu_seconds();
    std::this_thread::sleep_for(kWindow);
    const double bare_sides = bare.sides_cpu_seconds() - bare_before;
    const double bare_relay = bare.relay_cpu_seconds() - bare_relay_before;
    const double probe_cpu = probe.cpu_seconds() - probe_before;
    const double sessions =
        process_cpu_seconds() - process_before - bare_sides - bare_relay - probe_cpu;
    const std::size_t stalls = probe.count(from, bench::monotonic_seconds(), 2.0);
    ratios.push_back(sessions / bare_sides);
    if (stalls == 0) clean_ratios.push_back(ratios.back());
    std::printf(
        "side by side %2d: bare sides %8.2f us, sessions %8.2f us: %.2f x; host stalls of 2 ms+: "
        "%zu\n",
        window + 1, bare_sides / periods * 1e6, sessions / periods * 1e6, ratios.back(), stalls);
  }
  const auto quartiles = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return std::array<double, 3>{values[values.size() / 4], values[values.size() / 2],
                                 values[3 * values.size() / 4]};
  };
  const auto all = quartiles(ratios);
  std::printf("side by side, quartiles of all %zu windows: %.2f x, %.2f x, %.2f x (load %s)\n",
              ratios.size(), all[0], all[1], all[2], bench::load_average().c_str());
  if (clean_ratios.empty()) {
    std::printf("side by side: no window free of host stalls\n");
    return all[1];
  }
  const auto clean = quartiles(clean_ratios);
  std::printf(
      "side by side, quartiles of the %zu windows free of host stalls: %.2f x, %.2f x, "
      "%.2f x\n",
      clean_ratios.size(), clean[0], clean[1], clean[2]);
  return clean[1];
}

int measure_session_cpu(testing_support::RelayProcess& relay, AsyncRuntime& runtime,
                        double floor_us, double wake_us) {
  std::printf(
      "\n== both sides' CPU per 10 ms of audio: bare pipeline against the sessions, %.0f s "
      "windows (load %s) ==\n",
      std::chrono::duration<double>(kCpuWindow).count(), bench::load_average().c_str());
  std::printf("%-9s | %8s %8s %8s | %8s | %8s | %6s | %s\n", "", "sides us", "user", "kernel",
              "relay us", "switches", "frames", "allocations");
  // Alternated, so that what else this machine does weighs on both alike.
  constexpr int kRounds = 2;
  CpuWindow bare_total;
  CpuWindow session_total;
  CpuWindow recording_total;  // the sessions, one of them recording
  std::uint64_t recording_dropped = 0;
  std::uint32_t room = 77;
  for (int round = 0; round < kRounds; ++round) {
    {
      bench::BareAudioPipeline bare;
      std::this_thread::sleep_for(2s);  // warm-up
      const auto window = measure_window([&] { return bare.relay_cpu_seconds(); },
                                         [&] { return bare.frames_sent(); }, true);
      print_window("bare", window);
      bare_total.cpu_us += window.cpu_us / kRounds;
      bare_total.relay_us += window.relay_us / kRounds;
      bare_total.allocations += window.allocations;
    }
    {
      SessionPair pair(relay, runtime, room++, 0us);
      if (!pair.error().empty()) {
        std::fprintf(stderr, "%s\n", pair.error().c_str());
        return 1;
      }
      std::this_thread::sleep_for(2s);  // warm-up: decoder state, asio's handler memory
      const auto window = measure_window([&] { return test_support::cpu_seconds(relay.pid()); },
                                         [&] { return pair.frames_encoded(); }, false);
      print_window("sessions", window);
      session_total.cpu_us += window.cpu_us / kRounds;
      session_total.relay_us += window.relay_us / kRounds;
      session_total.allocations += window.allocations;
    }
    {
      SessionPair pair(relay, runtime, room++, 0us);
      const auto folder = std::filesystem::temp_directory_path() /
                          ("talvora-bench-sessions-" + std::to_string(::getpid()));
      std::filesystem::create_directories(folder);
      if (auto recording = pair.record_on_b(folder); !pair.error().empty() || !recording) {
        std::fprintf(stderr, "%s\n",
                     recording ? pair.error().c_str() : recording.error().message.c_str());
        return 1;
      }
      std::this_thread::sleep_for(2s);
      const auto window = measure_window([&] { return test_support::cpu_seconds(relay.pid()); },
                                         [&] { return pair.frames_encoded(); }, false);
      print_window("recording", window);
      recording_total.cpu_us += window.cpu_us / kRounds;
      recording_total.allocations += window.allocations;
      recording_dropped += pair.recording_on_b().dropped_blocks;
      std::filesystem::remove_all(folder);
    }
  }
  const double side_by_side = measure_side_by_side(relay, runtime, room++);
  if (side_by_side < 0) return 1;
  std::printf("codec floor, encode+decode of one frame: %.2f us (both sides: %.2f us)\n", floor_us,
              2 * floor_us);
  std::printf("one bare thread wake-up every 10 ms on this machine costs %.2f us of CPU\n",
              wake_us);
  std::printf(
      "mean over %d rounds: bare sides %.2f us, sessions %.2f us: sessions / floor = %.2f x\n",
      kRounds, bare_total.cpu_us, session_total.cpu_us, session_total.cpu_us / bare_total.cpu_us);
  std::printf(
      "  with the relays: bare %.2f us, sessions with talvora-relay %.2f us: %.2f x\n",
      bare_total.cpu_us + bare_total.relay_us, session_total.cpu_us + session_total.relay_us,
      (session_total.cpu_us + session_total.relay_us) / (bare_total.cpu_us + bare_total.relay_us));
  std::printf(
      "side by side, median of the windows free of host stalls: sessions / floor = %.2f x\n",
      side_by_side);
  std::printf(
      "recording on one side adds %.2f us per 10 ms (hand-offs and the writer's encoding and "
      "writing), %llu blocks dropped\n",
      recording_total.cpu_us - session_total.cpu_us,
      static_cast<unsigned long long>(recording_dropped));
  std::printf("heap allocations while running: bare %llu, sessions %llu (all threads)\n",
              static_cast<unsigned long long>(bare_total.allocations),
              static_cast<unsigned long long>(session_total.allocations));
  return 0;
}

// One bare window, then one sessions window (--one-window), short enough to run under a profiler;
// with `trace`, every heap allocation in the sessions window prints its thread and a backtrace.
int measure_one_window(testing_support::RelayProcess& relay, AsyncRuntime& runtime, bool trace) {
  std::printf("%-9s | %8s %8s %8s | %8s | %8s | %6s | %s (load %s)\n", "", "us/10 ms", "user",
              "system", "relay us", "switches", "frames", "allocations",
              bench::load_average().c_str());
  {
    bench::BareAudioPipeline bare;
    std::this_thread::sleep_for(2s);  // warm-up
    print_window("bare", measure_window([&] { return bare.relay_cpu_seconds(); },
                                        [&] { return bare.frames_sent(); }, true));
  }
  SessionPair pair(relay, runtime, 60, 0us);
  if (!pair.error().empty()) {
    std::fprintf(stderr, "%s\n", pair.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // warm-up, as measure_session_cpu's
  void* first[1];
  (void)backtrace(first, 1);  // loads the unwinder before anything is traced
  if (trace) talvora::bench::on_counted = &trace_allocation;
  const auto window = measure_window([&] { return test_support::cpu_seconds(relay.pid()); },
                                     [&] { return pair.frames_encoded(); }, false);
  talvora::bench::on_counted = nullptr;
  print_window("sessions", window);
  return 0;
}

// The delay for B starting at several offsets within one 10 ms period before A.
int measure_click_delays(testing_support::RelayProcess& relay, AsyncRuntime& runtime) {
  // Each offset runs past two windows of the render side's backlog trimmer (10 s each), so that
  // the figures show both the start, with whatever backlog it built, and the settled state.
  constexpr auto kRun = 32s;
  constexpr auto kSettled = 21s;
  std::printf(
      "\n== delay from A's process playing a click to B, by start offset, %lld s each (load %s) "
      "==\n",
      static_cast<long long>(kRun.count()), bench::load_average().c_str());
  SessionPair::Delays whole;
  SessionPair::Delays settled;
  const auto append = [](SessionPair::Delays& to, const SessionPair::Delays& from) {
    to.to_render.insert(to.to_render.end(), from.to_render.begin(), from.to_render.end());
    to.to_sound.insert(to.to_sound.end(), from.to_sound.begin(), from.to_sound.end());
  };
  struct Row {
    std::chrono::microseconds phase;
    SessionPair::Delays from_start;
    SessionPair::Delays after_window;
  };
  std::vector<Row> rows;
  std::uint32_t room = 90;
  // Shows which of the offsets' dry runs came with the machine itself standing still.
  bench::StallProbe probe;
  for (const auto phase : {0us, 2500us, 5000us, 7500us}) {
    SessionPair::Delays from_start;
    SessionPair::Delays after_window;
    {
      const double started = bench::monotonic_seconds();
      SessionPair pair(relay, runtime, room++, phase);
      if (!pair.error().empty()) {
        std::fprintf(stderr, "%s\n", pair.error().c_str());
        return 1;
      }
      std::this_thread::sleep_for(kSettled);
      const std::string settling = pair.b_playout();
      std::this_thread::sleep_for(kRun - kSettled);
      std::printf("offset %.1f ms: B's playout at %lld s: %s; at the end: %s\n",
                  phase.count() / 1000.0, static_cast<long long>(kSettled.count()),
                  settling.c_str(), pair.b_playout().c_str());
      const double settled = started + std::chrono::duration<double>(kSettled).count();
      std::printf("  machine stalls before 21 s %s\n  machine stalls after 21 s %s\n",
                  probe.summary(started, settled, started).c_str(),
                  probe.summary(settled, bench::monotonic_seconds(), started).c_str());
      from_start = pair.click_delays(1s);
      after_window = pair.click_delays(kSettled);
      // In order, one every half second: whether a spread is a step (a dry run) or a slope.
      std::printf("  handed to B's endpoint, per click from 1 s (ms):");
      for (const double delay : from_start.to_render) std::printf(" %.1f", delay);
      std::printf("\n");
    }
    if (after_window.to_render.empty()) {
      std::printf("offset %.1f ms: no click found on B\n", phase.count() / 1000.0);
      return 1;
    }
    rows.push_back(Row{phase, from_start, after_window});
    append(whole, from_start);
    append(settled, after_window);
  }
  const auto table = [&](const char* what, auto pick) {
    std::printf("%s\n%-8s %-10s | %6s %6s %6s %7s  (%3s)\n", what, "offset", "clicks", "median",
                "min", "max", "max-min", "n");
    for (const Row& row : rows) {
      std::printf("%5.1f ms from 1 s    | %s\n", row.phase.count() / 1000.0,
                  summary(pick(row.from_start)).c_str());
      std::printf("%8s after 21 s | %s\n", "", summary(pick(row.after_window)).c_str());
    }
    std::printf("%-8s from 1 s    | %s\n", "all", summary(pick(whole)).c_str());
    std::printf("%-8s after 21 s | %s\n", "", summary(pick(settled)).c_str());
  };
  table("handed to B's endpoint by the render thread (the goal's measure), ms:",
        [](const SessionPair::Delays& delays) { return delays.to_render; });
  table("leaving B's 20 ms endpoint buffer, which the render thread keeps full, ms:",
        [](const SessionPair::Delays& delays) { return delays.to_sound; });
  return 0;
}

// An audio datagram's sequence number, towards the relay (after its header) or from it: the
// lossy proxy gives each packet the same fate in every run, so two builds measured side by side
// meet the same losses and delays.
std::optional<std::uint64_t> audio_sequence_number(bool to_server,
                                                   std::span<const std::uint8_t> bytes) {
  if (to_server) {
    const auto datagram = protocol::parse_relay_datagram(bytes);
    if (!datagram || datagram->kind != protocol::Kind::audio) return std::nullopt;
    const auto header = protocol::parse_audio_header(datagram->body);
    return header ? std::optional<std::uint64_t>(header->seq) : std::nullopt;
  }
  const auto delivered = protocol::classify_delivered(bytes);
  if (delivered.type != protocol::Delivered::Type::audio) return std::nullopt;
  return delivered.audio.seq;
}

// Both sessions through the lossy proxy in front of the relay (5 % loss both ways, one-way delay
// 10 ms +/- 10 ms, so 0-20 ms of jitter; no reordering or duplicates beyond what the jitter makes),
// for a minute after 5 s: per minute, both receivers' counters (fec, plc), the frames they
// concealed in fact (late packets' stand-ins included) and their dry runs, and A's clicks' delay
// to B. Run against the build before a receive-path change, on the same
// machine at the same time, to compare them.
int measure_lossy_link(testing_support::RelayProcess& relay, AsyncRuntime& runtime,
                       std::uint64_t seed) {
  constexpr std::uint32_t kRoom = 7300;
  test_support::Impairment impairment;
  impairment.loss = 0.05;
  impairment.delay = 10ms;
  impairment.jitter = 10ms;
  impairment.reorder = 0;
  impairment.duplicate = 0;
  impairment.seed = seed;
  impairment.name = audio_sequence_number;
  const auto relay_port =
      static_cast<std::uint16_t>(std::stoi(relay.address().substr(relay.address().rfind(':') + 1)));
  test_support::LossyUdpProxy proxy(relay_port, impairment);
  SessionPair pair(relay, runtime, kRoom, 0us, "127.0.0.1:" + std::to_string(proxy.port()));
  if (!pair.error().empty()) {
    std::fprintf(stderr, "%s\n", pair.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(5s);
  const auto before = pair.link_figures();
  constexpr auto kMinute = 60s;
  std::this_thread::sleep_for(kMinute);
  const auto after = pair.link_figures();
  const auto lost = proxy.towards_clients();
  const auto delays = pair.click_delays(5s).to_render;
  const auto count = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf(
      "lossy link, seed %llu, one minute after 5 s (load %s), both receivers: %llu decoded, "
      "%llu fec, %llu plc; %llu frames concealed, %llu of them for late packets; %llu dry runs; "
      "B's target "
      "%.1f ms at the end; the proxy dropped %llu of %llu towards the clients so far\n",
      count(seed), bench::load_average().c_str(), count(after.decoded - before.decoded),
      count(after.fec - before.fec), count(after.plc - before.plc),
      count(after.concealed - before.concealed), count(after.stand_ins - before.stand_ins),
      count(after.dry_runs - before.dry_runs), after.target_ms, count(lost.dropped),
      count(lost.received));
  if (!delays.empty()) {
    std::printf("A's clicks handed to B's endpoint after 5 s, ms: %6s %6s %6s %7s  (%3s)\n%s\n",
                "median", "min", "max", "max-min", "n", summary(delays).c_str());
  }
  return 0;
}

// Each of the runtime's two workers takes one task that registers it, so both are reached.
void make_runtime_realtime(AsyncRuntime& runtime) {
  std::latch registered(2);
  for (int worker = 0; worker < 2; ++worker) {
    asio::post(runtime.context(), [&registered] {
      platform::RealtimeSchedulerLinux().register_pro_audio_thread();
      registered.arrive_and_wait();
    });
  }
  registered.wait();
}

struct Modes {
  bool delay_only = false;
  bool realtime_receive = false;
  bool realtime_relay = false;
  bool lossy = false;
  std::uint64_t lossy_seed = 26;
  bool side_by_side = false;
  bool keep_cpus_awake = false;
  bool one_window = false;
  bool trace_allocations = false;
};

int run_session_measurements(const Modes& modes) {
  testing_support::RelayProcess relay;
  // Below the audio threads' priority.
  if (modes.realtime_relay && bench::make_process_realtime(relay.pid(), 10) == 0) {
    std::fprintf(stderr, "audio_session_bench: the relay could not be made real-time\n");
    return 1;
  }
  AsyncRuntime runtime(2);
  if (modes.realtime_receive) make_runtime_realtime(runtime);
  if (modes.lossy) return measure_lossy_link(relay, runtime, modes.lossy_seed);
  if (modes.side_by_side) return measure_side_by_side(relay, runtime, 90) < 0 ? 1 : 0;
  if (modes.one_window || modes.trace_allocations) {
    return measure_one_window(relay, runtime, modes.trace_allocations);
  }
  if (!modes.delay_only) {
    const double floor_us = measure_codec_floor_us();
    const double wake_us = measure_bare_wake_us();
    if (const int failed = measure_session_cpu(relay, runtime, floor_us, wake_us)) return failed;
  }
  // Only around the delays: the pollers are this process's threads, and the CPU measures above
  // time the whole process.
  std::optional<bench::IdlePollers> pollers;
  if (modes.keep_cpus_awake) {
    pollers.emplace();
    std::printf("\nCPUs kept from idling by SCHED_IDLE pollers%s\n",
                pollers->idle_class() ? "" : " (FAILED: not in the idle class; none run)");
  }
  return measure_click_delays(relay, runtime);
}

}  // namespace
}  // namespace talvora

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  talvora::Modes modes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    modes.delay_only = modes.delay_only || argument == "--delay-only";
    modes.realtime_receive = modes.realtime_receive || argument == "--realtime-receive";
    modes.realtime_relay = modes.realtime_relay || argument == "--realtime-relay";
    modes.lossy = modes.lossy || argument == "--lossy";
    modes.side_by_side = modes.side_by_side || argument == "--side-by-side";
    modes.keep_cpus_awake = modes.keep_cpus_awake || argument == "--keep-cpus-awake";
    modes.one_window = modes.one_window || argument == "--one-window";
    modes.trace_allocations = modes.trace_allocations || argument == "--trace-allocations";
    if (argument == "--lossy-seed") {
      const char* text = i + 1 < argc ? argv[++i] : "";
      const char* end = text + std::strlen(text);
      if (std::from_chars(text, end, modes.lossy_seed).ptr != end || text == end) {
        std::fprintf(stderr, "audio_session_bench: --lossy-seed takes a whole number\n");
        return 2;
      }
    }
  }
  return talvora::run_session_measurements(modes);
}
