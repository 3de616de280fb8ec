// The audio link's cost and delay on this machine:
//   1. the codec floor: libopus encode + decode of one 10 ms stereo frame with the link's settings;
//   2. two whole sessions (TX, receive, render on both sides) through a running talvora-relay on
//      the in-memory platform: CPU per 10 ms of audio, and heap allocations while they run;
//   3. the delay from capture on A to playback on B, from clicks played on A.
// Build and run in the release preset:
//   cmake --build --preset release -j2 --target audio_session_bench talvora-relay
//   build/release/bench/audio_session_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "commands/audio_session_workers.h"
#include "commands/session_commands.h"
#include "link_frame.h"
#include "opus_codec.h"
#include "platform/memory/memory_platform.h"
#include "runtime/async_runtime.h"
#include "tests/audio_test_support.h"
#include "tests/relay_test_process.h"

// A counting global allocator over malloc; GCC cannot see that the pairs match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<bool> counting_allocations{false};
std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (counting_allocations.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}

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

// User plus system time of another process, from /proc.
double child_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0.0;
  double system = 0.0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

struct Side {
  explicit Side(const std::string& output) {
    world.processes->add(100, "rekordbox.exe");
    endpoint = world.audio->add_endpoint(output, platform::MemoryEndpointOptions{960, 40});
    device = output;
  }
  platform::MemoryPlatform world = platform::make_memory_platform();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::string endpoint;
  std::string device;
};

// Bursts of 2 ms of 2 kHz every 500 ms on the process's own timeline.
constexpr std::uint64_t kClickEvery = 24000;
constexpr std::uint64_t kClickLength = 96;
platform::MemorySignal clicks() {
  return [](std::uint64_t first, float* out, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::uint64_t frame = first + i;
      const std::uint64_t into = frame % kClickEvery;
      const float value = into < kClickLength
                              ? 0.8f * static_cast<float>(std::sin(
                                           2 * M_PI * 2000.0 * static_cast<double>(into) / 48000.0))
                              : 0.0f;
      out[2 * i] = out[2 * i + 1] = value;
    }
  };
}

int run_session_measurements(double floor_us) {
  testing_support::RelayProcess relay;
  constexpr std::uint32_t kRoom = 77;
  if (!relay.open_room(kRoom).ok()) {
    std::fprintf(stderr, "could not open the room on the relay\n");
    return 1;
  }
  AsyncRuntime runtime(2);
  Side a("Bench A");
  Side b("Bench B");
  a.world.audio->play(100, clicks());
  b.world.audio->play(100, testing_support::sine(440.0, 0.25f));

  for (Side* side : {&b, &a}) {
    SessionEnvironment environment{make_audio_session_workers(), side->world.platform(),
                                   &runtime.context()};
    if (auto started = start_b2b(relay.address(), kRoom, side->device, side->state, environment);
        !started) {
      std::fprintf(stderr, "start_b2b: %s\n", started.error().message.c_str());
      return 1;
    }
  }

  std::this_thread::sleep_for(2s);  // warm-up: decoder state, asio's handler memory
  constexpr auto kWindow = 8s;
  const std::uint64_t tx_before = a.state->tx_frames->load() + b.state->tx_frames->load();
  const double cpu_before = process_cpu_seconds();
  const double relay_before = child_cpu_seconds(relay.pid());
  const std::uint64_t switches_before = context_switches();
  const auto [user_before, system_before] = user_and_system_seconds();
  allocations = 0;
  counting_allocations = true;
  std::this_thread::sleep_for(kWindow);
  counting_allocations = false;
  const double cpu = process_cpu_seconds() - cpu_before;
  const double relay_cpu = child_cpu_seconds(relay.pid()) - relay_before;
  const std::uint64_t frames = a.state->tx_frames->load() + b.state->tx_frames->load() - tx_before;
  const std::uint64_t counted = allocations.load();
  const std::uint64_t switches = context_switches() - switches_before;
  const auto [user_after, system_after] = user_and_system_seconds();

  const double periods = std::chrono::duration<double>(kWindow).count() / 0.010;
  const double per_period_us = cpu / periods * 1e6;
  std::printf("\n== session through the relay, both sides, in-memory platform, %.0f s ==\n",
              std::chrono::duration<double>(kWindow).count());
  std::printf("frames encoded (both sides): %llu (%.1f per 10 ms)\n",
              static_cast<unsigned long long>(frames), frames / periods);
  std::printf("codec floor, encode+decode of one frame: %.2f us\n", floor_us);
  std::printf(
      "session CPU per 10 ms of audio (both sides): %.2f us = %.2f x one side's floor, "
      "%.2f x both sides' floor (%.2f us)\n",
      per_period_us, per_period_us / floor_us, per_period_us / (2 * floor_us), 2 * floor_us);
  std::printf("  of which user space %.2f us (%.2f x both sides' floor), kernel %.2f us\n",
              (user_after - user_before) / periods * 1e6,
              (user_after - user_before) / periods * 1e6 / (2 * floor_us),
              (system_after - system_before) / periods * 1e6);
  std::printf("thread switches per 10 ms (both sides): %.1f\n", switches / periods);
  std::printf("relay CPU per 10 ms (separate process): %.2f us\n", relay_cpu / periods * 1e6);
  std::printf("heap allocations while the sessions ran: %llu\n",
              static_cast<unsigned long long>(counted));

  // Clicks: produced on A's timeline at k * 500 ms; heard on B's endpoint.
  const auto played = b.world.audio->played(b.endpoint);
  const auto produced_origin = *a.world.audio->play_started_at(100);
  const auto played_origin = *b.world.audio->render_started_at(b.endpoint);
  std::vector<double> delays;
  std::size_t frame = 0;
  const std::size_t total = played.size() / 2;
  while (frame < total) {
    // B also hears nothing else from A: the first loud frame after silence starts a click.
    if (std::abs(played[2 * frame]) < 0.2f) {
      ++frame;
      continue;
    }
    const auto heard_at =
        played_origin + 10ms + std::chrono::nanoseconds(frame * 1'000'000'000ULL / 48000);
    const double since_origin =
        std::chrono::duration<double>(heard_at - produced_origin).count() * 48000.0;
    const std::uint64_t click = static_cast<std::uint64_t>(since_origin) / kClickEvery;
    const auto produced_at =
        produced_origin + std::chrono::nanoseconds(click * kClickEvery * 1'000'000'000ULL / 48000);
    // Measured to the moment the endpoint takes the frame from its buffer; it sounds one engine
    // period (10 ms) later.
    delays.push_back(std::chrono::duration<double, std::milli>(heard_at - produced_at).count() -
                     10.0);
    frame += kClickEvery / 2;  // past this click's tail
  }
  if (delays.empty()) {
    std::printf("capture->render delay: no click found on B\n");
  } else {
    std::sort(delays.begin(), delays.end());
    std::printf(
        "capture->render delay over %zu clicks (capture on A to B's endpoint taking the frame): "
        "min %.1f ms, median %.1f ms, max %.1f ms; +10 ms engine period until it sounds\n",
        delays.size(), delays.front(), delays[delays.size() / 2], delays.back());
  }

  stop(*a.state);
  stop(*b.state);
  a.state->generation->wait_for_workers(2000ms);
  b.state->generation->wait_for_workers(2000ms);
  return 0;
}

}  // namespace
}  // namespace talvora

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return talvora::run_session_measurements(talvora::measure_codec_floor_us());
}
