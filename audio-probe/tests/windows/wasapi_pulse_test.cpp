// The WASAPI backend against a real sound server: Wine's audio driver playing into a private
// PulseAudio daemon. Run through wasapi_pulse_test.sh, which starts the daemon with sinks named
// like real devices and carries out the Linux-side steps asked for here.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "host_bridge.h"
#include "platform/memory/memory_realtime.h"
#include "platform/windows/audio_system_wasapi.h"
#include "render.h"
#include "sample_ring.h"

namespace talvora::platform {
namespace {

using namespace std::chrono_literals;
using testing::HostBridge;

// Frequency and amplitude of the tone on the left channel, from its cycles: the time between
// rising zero crossings (interpolated between samples) and each cycle's peak, both as medians.
// A busy machine may let the odd period run dry, and the recording starts before the stream
// reaches the sink: the cycles cut by a gap are few and fall outside the median.
struct ToneReading {
  double hertz = 0.0;
  double peak = 0.0;
};

std::optional<ToneReading> median_tone(const std::vector<float>& interleaved) {
  std::vector<double> periods, peaks;
  double last_crossing = -1.0;
  float peak = 0.0f;
  for (std::size_t i = 1; i < interleaved.size() / 2; ++i) {
    const float before = interleaved[2 * (i - 1)], now = interleaved[2 * i];
    peak = std::max(peak, std::abs(now));
    if (before < 0.0f && now >= 0.0f) {
      const double crossing = static_cast<double>(i - 1) + before / (before - now);
      if (last_crossing >= 0.0) {
        periods.push_back(crossing - last_crossing);
        peaks.push_back(peak);
      }
      last_crossing = crossing;
      peak = 0.0f;
    }
  }
  if (periods.size() < 220) return std::nullopt;  // half a second of a 440 Hz tone
  const auto median = [](std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
  };
  return ToneReading{48000.0 / median(periods), median(peaks)};
}

class WasapiOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HostBridge::unix_folder()) << "run through wasapi_pulse_test.sh";
    ASSERT_TRUE(audio_->initialize_thread().ok());
  }

  std::optional<OutputEndpoint> endpoint_named(const std::string& name) {
    auto endpoints = audio_->list_output_endpoints();
    if (!endpoints) return std::nullopt;
    for (const auto& endpoint : endpoints.value()) {
      if (endpoint.friendly_name == name) return endpoint;
    }
    return std::nullopt;
  }

  std::shared_ptr<AudioSystemWasapi> audio_ = std::make_shared<AudioSystemWasapi>();
};

TEST_F(WasapiOnPulse, CatalogueListsTheSinksByDescription) {
  auto endpoints = audio_->list_output_endpoints();
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message;
  const std::vector<std::string> sinks{"Fallback Null",          "DDJ-FLX4 Speakers",
                                       "Headphones (USB Audio)", "HDMI Digital Output",
                                       "Render Loss Probe",      "Salida Ñandú"};
  std::vector<std::string> listed, ids;
  for (const auto& endpoint : endpoints.value()) {
    ASSERT_TRUE(endpoint.friendly_name.has_value()) << endpoint.id;
    ids.push_back(endpoint.id);
    // Wine adds an alias for the default output ("PulseAudio"); only the sinks are ours to check.
    if (std::find(sinks.begin(), sinks.end(), *endpoint.friendly_name) != sinks.end()) {
      listed.push_back(*endpoint.friendly_name);
    }
  }
  // Wine orders its endpoints by their generated ids, so only the set is the daemon's.
  std::vector<std::string> sorted_listed = listed, sorted_sinks = sinks;
  std::sort(sorted_listed.begin(), sorted_listed.end());
  std::sort(sorted_sinks.begin(), sorted_sinks.end());
  EXPECT_EQ(sorted_listed, sorted_sinks);
  for (const auto& id : ids) EXPECT_FALSE(id.empty());

  // One order for every call.
  auto again = audio_->list_output_endpoints();
  ASSERT_TRUE(again.ok());
  std::vector<std::string> ids_again;
  for (const auto& endpoint : again.value()) ids_again.push_back(endpoint.id);
  EXPECT_EQ(ids_again, ids);
}

TEST_F(WasapiOnPulse, RendersAToneOnTheNamedDevice) {
  const auto endpoint = endpoint_named("Headphones (USB Audio)");
  ASSERT_TRUE(endpoint.has_value());
  auto opened = audio_->open_render_stream(*endpoint);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  RenderStream& stream = *opened.value();
  ASSERT_TRUE(stream.initialize().ok());
  const std::uint32_t buffer_frames = stream.buffer_frames();
  EXPECT_GT(buffer_frames, 0u);
  ASSERT_TRUE(stream.start().ok());

  // The sink's monitor is recorded on the Linux side while the tone plays.
  const std::string recording = *HostBridge::unix_folder() + "/tone.raw";
  auto recorded = std::async(std::launch::async, [&] {
    return HostBridge::run(
        "sleep 0.5; timeout 2.5 parec -d usb_headphones.monitor --raw "
        "--format=float32le --rate=48000 --channels=2 --latency-msec=10 > '" +
        recording + "'; true");
  });
  std::uint64_t frame = 0;
  while (recorded.wait_for(0ms) != std::future_status::ready) {
    auto signalled = stream.wait_for_period(20ms);
    ASSERT_TRUE(signalled.ok()) << signalled.error().message;
    if (!signalled.value()) continue;
    auto padding = stream.padding_frames();
    ASSERT_TRUE(padding.ok()) << padding.error().message;
    const std::uint32_t free_frames = buffer_frames - std::min(padding.value(), buffer_frames);
    if (free_frames == 0) continue;
    auto region = stream.get_buffer(free_frames);
    ASSERT_TRUE(region.ok()) << region.error().message;
    for (std::uint32_t i = 0; i < free_frames; ++i, ++frame) {
      const float value =
          0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * frame / 48000.0));
      region.value()[2 * i] = value;
      region.value()[2 * i + 1] = value;
    }
    ASSERT_TRUE(stream.release_buffer(free_frames, false).ok());
  }
  EXPECT_TRUE(stream.stop().ok());
  ASSERT_EQ(recorded.get().status, 0);

  std::ifstream file(HostBridge::windows_path(recording), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  const auto tone = median_tone(samples);
  ASSERT_TRUE(tone.has_value()) << "less than half a second of sound on the monitor";
  EXPECT_NEAR(tone->hertz, 440.0, 2.0);
  EXPECT_NEAR(tone->peak, 0.5, 0.05);
}

// The engine's render thread on this backend: taking the device away while it plays ends the
// session (the flag the session reports as "device_lost").
TEST_F(WasapiOnPulse, UnloadingTheSinkWhileRenderingEndsTheSession) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [producer, consumer] = make_sample_ring();
  RenderInputs inputs{"Render Loss Probe",
                      std::move(consumer),
                      std::make_shared<std::atomic<bool>>(false),
                      running,
                      audio_,
                      std::make_shared<MemoryRealtimeScheduler>()};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto rendering =
      std::async(std::launch::async, [&inputs] { return run_render(std::move(inputs)); });

  const auto playing = HostBridge::run(
      "for i in $(seq 100); do pactl list short sinks | grep -q 'render_loss.*RUNNING' && exit 0; "
      "sleep 0.1; done; exit 1");
  const auto unloaded = HostBridge::run(
      "pactl unload-module $(pactl list short modules | awk '/sink_name=render_loss/{print $1}')");
  const bool ended = rendering.wait_for(10s) == std::future_status::ready;
  if (!ended) running->store(false);  // do not leave the thread behind
  const Status result = rendering.get();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(playing.status, 0) << "the sink never played our stream";
  ASSERT_EQ(unloaded.status, 0) << unloaded.output;
  ASSERT_TRUE(ended) << "the render thread did not notice the lost device\n" << err;
  EXPECT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(running->load());
  EXPECT_NE(out.find("RX render: 'Render Loss Probe' abierto (WASAPI shared mode, buf="),
            std::string::npos)
      << out;
  EXPECT_NE(err.find("RX render: device desconectado\n"), std::string::npos) << err;
  EXPECT_NE(out.find("RX render: detenido.\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace talvora::platform
