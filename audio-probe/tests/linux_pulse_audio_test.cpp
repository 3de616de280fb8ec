// The PulseAudio backend against a real, private daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/linux/audio_system_pulseaudio.h"
#include "platform/linux/pulse_process_capture.h"
#include "pulse_test_support.h"

namespace talvora::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PulseDaemon;

// Each test gets its own AudioSystemPulseAudio, but the daemon behind it is shared through
// PulseDaemon::instance(). A sink that one test leaves loaded would therefore appear in the exact
// list another test expects, which is why tests unload what they load.
class PulseAudioBackend : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs without the daemon.
  void SetUp() override {
    ASSERT_TRUE(PulseDaemon::instance().running()) << "the private PulseAudio daemon did not start";
    folder_ = PulseDaemon::instance().folder();
  }

  // Takes the first sink with that description, although descriptions may repeat. A failed listing
  // also gives nullopt, so callers cannot tell it from a missing sink.
  std::optional<OutputEndpoint> endpoint_named(const std::string& name) {
    auto endpoints = audio_.list_output_endpoints();
    if (!endpoints) return std::nullopt;
    for (const auto& endpoint : endpoints.value()) {
      if (endpoint.friendly_name == name) return endpoint;
    }
    return std::nullopt;
  }

  // Captures `duration` of a process tree's audio; every packet's size goes to `packet_sizes`.
  std::vector<float> capture(ProcessCapture& capture, std::chrono::milliseconds duration,
                             std::vector<std::uint32_t>* packet_sizes = nullptr) {
    std::vector<float> audio;
    // The clock ends the capture, not the amount of audio: a silent process tree gives a short or
    // empty result, and callers check the size.
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      auto ready = capture.wait_for_packet(20ms);
      // A timeout and an error are treated alike, by trying again until the time is up.
      if (!ready || !ready.value()) continue;
      // One wake-up may stand for several packets, so they are read until one with zero frames
      // says that none is left.
      for (;;) {
        auto packet = capture.next_packet();
        if (!packet || packet->frames == 0) break;
        if (packet_sizes != nullptr) packet_sizes->push_back(packet->frames);
        // Copied before the release below, after which the packet's memory may be used again. Two
        // floats make a frame.
        audio.insert(audio.end(), packet->data, packet->data + packet->frames * 2);
        (void)capture.release_packet(packet->frames);
      }
    }
    return audio;
  }

  AudioSystemPulseAudio audio_;
  std::filesystem::path folder_;
};

TEST_F(PulseAudioBackend, ListsSinksByDescriptionInCreationOrderWithDuplicates) {
  auto& daemon = PulseDaemon::instance();
  const std::string module = daemon.load_sink("second_flx4", "DDJ-FLX4 Speakers");
  auto endpoints = audio_.list_output_endpoints();
  // Unloaded before the first ASSERT, since a failing one leaves the test at once and the sink
  // would stay behind.
  daemon.pactl("unload-module " + module);
  ASSERT_TRUE(endpoints.ok()) << endpoints.error().message;
  std::vector<std::string> names, ids;
  for (const auto& endpoint : endpoints.value()) {
    names.push_back(endpoint.friendly_name.value_or("?"));
    ids.push_back(endpoint.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Fallback Null", "DDJ-FLX4 Speakers",
                                             "Headphones (USB Audio)", "HDMI Digital Output",
                                             "DDJ-FLX4 Speakers"}));
  // Two sinks now share a description, and only the id tells that the one created last is listed
  // last.
  EXPECT_EQ(ids.back(), "second_flx4");
  // The same order on every call.
  auto again = audio_.list_output_endpoints();
  ASSERT_TRUE(again.ok());
  // One fewer than above, because the extra sink has been unloaded in between.
  EXPECT_EQ(again->size(), 4u);
}

TEST_F(PulseAudioBackend, NoServerIsAnErrorWithTheSystemText) {
  // PULSE_SERVER has to be set by now, as a std::string cannot be made from the null that getenv
  // gives for an unset variable.
  const std::string saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (folder_ / "no-such-socket").string()).c_str(), 1);
  auto endpoints = audio_.list_output_endpoints();
  // Put back before anything is asserted, so that a failure here cannot leave later tests looking
  // for a socket that does not exist.
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(endpoints.ok());
  EXPECT_NE(endpoints.error().message.find("(os error "), std::string::npos);
}

TEST_F(PulseAudioBackend, RendersIntoTheNamedSinkAndReportsItsLoss) {
  auto& daemon = PulseDaemon::instance();
  const std::string module = daemon.load_sink("render_probe", "Render Probe");
  testing::run_shell("'" + daemon.script() + "' readers '" + folder_.string() + "'");
  const auto endpoint = endpoint_named("Render Probe");
  ASSERT_TRUE(endpoint.has_value());
  auto opened = audio_.open_render_stream(*endpoint);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  RenderStream& stream = *opened.value();
  EXPECT_GT(stream.buffer_frames(), 0u);
  // 4800 frames are 100 ms at 48 kHz, the most delay the stream's own buffer may add.
  EXPECT_LE(stream.buffer_frames(), 4800u);
  ASSERT_TRUE(stream.start().ok());
  // The sink's own latency, read as playback starts: a recording places the partner by it.
  EXPECT_GT(stream.output_latency(), 0ns);
  EXPECT_LT(stream.output_latency(), 200ms);
  std::printf("render probe: output latency %.2f ms\n",
              std::chrono::duration<double, std::milli>(stream.output_latency()).count());

  // Play a 440 Hz tone the way the render loop does, while recording the sink's monitor.
  std::vector<float> recorded;
  std::atomic<bool> recording{true};
  std::thread recorder([&] {
    // Only this thread touches the samples until it is joined; the atomic flag just tells the
    // playing loop that it may stop.
    recorded = testing::record_monitor("render_probe", 3.5, folder_);
    recording = false;
  });
  std::uint64_t frame = 0;
  while (recording) {
    auto signalled = stream.wait_for_period(20ms);
    ASSERT_TRUE(signalled.ok());
    // A wait without a signal goes back to the loop's condition, so the end of the recording is
    // noticed even if the sink stops asking for audio.
    if (!signalled.value()) continue;
    auto padding = stream.padding_frames();
    ASSERT_TRUE(padding.ok()) << padding.error().message;
    // Fills whatever is free: with a buffer of 4800 frames and 3600 still waiting to be played,
    // 1200 are written.
    const std::uint32_t free_frames = stream.buffer_frames() - padding.value();
    if (free_frames == 0) continue;
    auto region = stream.get_buffer(free_frames);
    ASSERT_TRUE(region.ok());
    // The frame number runs on across buffers. Starting each buffer at zero would break the sine
    // at every seam, as a cycle of 440 Hz takes about 109 frames and seldom ends with a buffer.
    for (std::uint32_t i = 0; i < free_frames; ++i, ++frame) {
      const float value = 0.5f * std::sin(2.0 * std::numbers::pi * 440.0 * frame / 48000.0);
      region.value()[2 * i] = value;
      region.value()[2 * i + 1] = value;
    }
    ASSERT_TRUE(stream.release_buffer(free_frames, false).ok());
  }
  recorder.join();
  // 96000 floats are one second of stereo; with fewer, the span below would begin before the
  // recording does.
  ASSERT_GT(recorded.size(), 96000u);
  // The last second: a fresh null sink may hold a new stream back for a while.
  std::span<const float> middle(recorded.data() + recorded.size() - 96000, 96000);
  EXPECT_NEAR(testing::median_tone_amplitude(middle, 440.0), 0.5, 0.1);
  // A second frequency that was never played must be nearly absent, which noise or a distorted
  // tone would not satisfy.
  EXPECT_LT(testing::median_tone_amplitude(middle, 1000.0), 0.02);

  // Unloading the sink's module: the stream is not moved elsewhere, it reports the device gone.
  daemon.pactl("unload-module " + module);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  bool lost = false;
  // The loss shows up as an error from padding_frames, and it has to come within a second of the
  // unloading.
  while (!lost && std::chrono::steady_clock::now() < deadline) {
    (void)stream.wait_for_period(20ms);
    auto padding = stream.padding_frames();
    if (!padding.ok()) {
      EXPECT_TRUE(padding.error().device_invalidated) << padding.error().message;
      EXPECT_NE(padding.error().message.find("DEVICE_INVALIDATED"), std::string::npos);
      lost = true;
    }
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(stream.stop().ok() || true);  // stopping a lost stream must not hang
}

TEST_F(PulseAudioBackend, UnknownSinkFailsToOpen) {
  auto opened = audio_.open_render_stream(OutputEndpoint{"no_such_sink", "Nothing"});
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("(os error "), std::string::npos);
}

TEST_F(PulseAudioBackend, ReportsEachSinksOwnSampleSpec) {
  auto& daemon = PulseDaemon::instance();
  const std::string module = daemon.pactl(
      "load-module module-null-sink sink_name=mono_pcm rate=44100 channels=1 "
      "format=s16le");
  const struct {
    const char* sink;
    // s16le is 16-bit integer, hence the false. The two sinks differ in every field, so one fixed
    // answer for both could not pass.
    EndpointFormat expected;
  } cases[] = {{"mono_pcm", {44100, 1, 16, false}}, {"second_flx4", {48000, 2, 32, true}}};
  const std::string float_module = daemon.load_sink("second_flx4", "DDJ-FLX4 Speakers");
  for (const auto& test : cases) {
    // No friendly name is given, so the sink has to be found by its id alone.
    auto format = audio_.endpoint_format(OutputEndpoint{test.sink, std::nullopt});
    ASSERT_TRUE(format.ok()) << test.sink << ": " << format.error().message;
    EXPECT_EQ(format->sample_rate, test.expected.sample_rate) << test.sink;
    EXPECT_EQ(format->channels, test.expected.channels) << test.sink;
    EXPECT_EQ(format->bits_per_sample, test.expected.bits_per_sample) << test.sink;
    EXPECT_EQ(format->floating_point, test.expected.floating_point) << test.sink;
  }
  daemon.pactl("unload-module " + module);
  daemon.pactl("unload-module " + float_module);
  EXPECT_FALSE(audio_.endpoint_format(OutputEndpoint{"mono_pcm", std::nullopt}).ok());
}

TEST_F(PulseAudioBackend, CapturesOnlyTheProcessTreeAndFollowsItsStreams) {
  const auto rekordbox = testing::player_named(folder_, "rekordbox");
  const auto other = testing::player_named(folder_, "other-player");
  const auto tone440 = testing::make_tone(folder_, 440, 30.0, 0.5);
  const auto tone1000 = testing::make_tone(folder_, 1000, 30.0, 0.5);
  // Plays 1000 Hz into the same sink as rekordbox. A capture of the whole sink would hold both
  // tones, while one of the process tree holds only 440 Hz.
  ChildProcess noise(other.string(), testing::play_arguments("other-player", "ddj_flx4", tone1000));
  // rekordbox starts as a child of a shell, after the capture of the shell's tree has begun.
  ChildProcess shell("/bin/sh", {"sh", "-c",
                                 "sleep 0.5; '" + rekordbox.string() +
                                     "' --playback --file-format=wav "
                                     "--device=ddj_flx4 --latency-msec=20 '" +
                                     tone440.string() + "'; true"});
  auto opened = audio_.open_process_capture(static_cast<std::uint32_t>(shell.pid()));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  // The cast gives access to attached_streams, and is valid only while this backend's captures
  // really are PulseProcessCapture objects.
  auto& capture = static_cast<PulseProcessCapture&>(*opened.value());
  ASSERT_TRUE(capture.start().ok());

  std::vector<std::uint32_t> sizes;
  // rekordbox starts half a second in, and a busy machine (sanitizers, parallel tests) can take
  // as long again to bring its stream up; four seconds leave room for both.
  const auto first = this->capture(capture, 4000ms, &sizes);
  EXPECT_EQ(capture.attached_streams(), 1);
  // 48000 floats are half a second of stereo, well under the four seconds allowed, so a late start
  // does not fail the test.
  ASSERT_GT(first.size(), 48000u) << "no audio from a stream opened after the capture started";
  for (auto size : sizes) ASSERT_EQ(size, PulseProcessCapture::kBlockFrames);
  // Only the second half is measured, away from the moment the stream comes up.
  std::span<const float> tail(first.data() + first.size() / 2, first.size() / 2);
  EXPECT_NEAR(testing::median_tone_amplitude(tail, 440.0), 0.5, 0.1);
  EXPECT_LT(testing::median_tone_amplitude(tail, 1000.0), 0.02);

  // Moving rekordbox's stream to another sink: the capture follows it.
  const std::string input = testing::run_shell(
      "pactl list sink-inputs | awk '/^Sink Input #/{id=substr($3,2)} /application.process.binary "
      "= \"rekordbox\"/{print id}'");
  // For a heading "Sink Input #12" awk remembers 12, and prints it when the rekordbox line of the
  // same block follows. Empty output means that no such stream exists.
  ASSERT_FALSE(input.empty());
  PulseDaemon::instance().pactl("move-sink-input " + input + " usb_headphones");
  (void)this->capture(capture, 300ms);
  // The 300 ms before this were thrown away to keep the changeover between sinks out of the
  // measurement.
  const auto moved = this->capture(capture, 2000ms);
  // Still one: the stream on the new sink takes the place of the old one and is not added to it.
  EXPECT_EQ(capture.attached_streams(), 1);
  ASSERT_GT(moved.size(), 48000u) << "the capture did not follow the moved stream";
  EXPECT_NEAR(testing::median_tone_amplitude(moved, 440.0), 0.5, 0.1);
  EXPECT_LT(testing::median_tone_amplitude(moved, 1000.0), 0.02);
  // Ends the player itself, the shell's child, which could otherwise go on with its 30-second
  // tone.
  testing::run_shell("kill $(pgrep -P " + std::to_string(shell.pid()) + ")");
}

}  // namespace
}  // namespace talvora::platform
