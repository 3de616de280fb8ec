/*
 * Checks the in-memory audio system, in which sound is played and captured only as a test moves a
 * ManualClock, so frame counts can be compared exactly. A test typically adds an endpoint or a
 * process, opens and starts a stream on it, advances the clock, and then looks at what was played
 * or delivered. The clock, the process list and the audio system belong to one world, which is how
 * a capture knows the tree of its process. Time is counted at 48 frames per millisecond.
 */
#include "platform/memory/memory_audio_system.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/memory/memory_platform.h"

namespace talvora::platform {
namespace {

using namespace std::chrono_literals;

// The same value goes to both channels wherever the timeline stands. The count is widened before
// it is doubled, so it cannot wrap at 32 bits.
MemorySignal constant(float value) {
  return [value](std::uint64_t, float* out, std::uint32_t frames) {
    std::fill_n(out, 2 * std::size_t{frames}, value);
  };
}

// Frame numbers of the process's own timeline, in the left channel.
MemorySignal counting() {
  // A float holds whole numbers exactly up to 2^24, so the tests can compare frame numbers for
  // equality.
  return [](std::uint64_t first, float* out, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = static_cast<float>(first + i);
      out[2 * i + 1] = 0.0f;
    }
  };
}

// The members are built in the order written, which matters here: the world takes the clock, and
// the reference is bound to the world's audio system.
struct MemoryWorld : testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  MemoryPlatform world = make_memory_platform(clock);
  MemoryAudioSystem& audio = *world.audio;
};

TEST_F(MemoryWorld, ListsEndpointsInOrderAndForgetsRemovedOnes) {
  const auto first = audio.add_endpoint("Speakers");
  const auto second = audio.add_endpoint(std::nullopt);
  audio.add_endpoint("Speakers");
  auto listed = audio.list_output_endpoints().value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, first);
  EXPECT_FALSE(listed[1].friendly_name.has_value());
  audio.remove_endpoint(second);
  listed = audio.list_output_endpoints().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].friendly_name, "Speakers");
}

TEST_F(MemoryWorld, RenderStreamPlaysOnePeriodPerTenMilliseconds) {
  const auto id = audio.add_endpoint("Out");
  auto stream = audio.open_render_stream({id, "Out"}).value();
  ASSERT_EQ(stream->buffer_frames(), 960u);
  ASSERT_TRUE(stream->start().ok());
  EXPECT_EQ(stream->padding_frames().value(), 0u);

  float* region = stream->get_buffer(960).value();
  // Numbers the samples 1 to 1920, so that each one's place can be recognised and none is mistaken
  // for the zeros of silence.
  std::iota(region, region + 1920, 1.0f);
  ASSERT_TRUE(stream->release_buffer(960, false).ok());
  EXPECT_FALSE(stream->get_buffer(1).ok());  // no free space left

  clock->advance(10ms);
  EXPECT_TRUE(stream->wait_for_period(20ms).value());
  EXPECT_EQ(stream->padding_frames().value(), 480u);
  // 35 ms have now passed since the start, but only whole periods are played: three of 480 frames,
  // 1440 in all. The 960 frames written fill the first two.
  clock->advance(25ms);
  EXPECT_TRUE(stream->wait_for_period(20ms).value());
  EXPECT_EQ(stream->padding_frames().value(), 0u);  // one period played silence after the data

  const auto played = audio.played(id);
  ASSERT_EQ(played.size(), 2u * 3 * 480);
  EXPECT_EQ(played[0], 1.0f);
  EXPECT_EQ(played[1919], 1920.0f);
  EXPECT_EQ(played[1920], 0.0f);
  EXPECT_EQ(audio.played_frames(id), 1440u);
}

TEST_F(MemoryWorld, RemovedEndpointInvalidatesItsStream) {
  const auto id = audio.add_endpoint("Out");
  auto stream = audio.open_render_stream({id, "Out"}).value();
  ASSERT_TRUE(stream->start().ok());
  audio.remove_endpoint(id);
  const auto padding = stream->padding_frames();
  ASSERT_FALSE(padding.ok());
  EXPECT_TRUE(padding.error().device_invalidated);
  EXPECT_NE(padding.error().message.find("88890004"), std::string::npos);
  // The id was valid before the removal, so it is the removal that makes opening fail.
  EXPECT_FALSE(audio.open_render_stream({id, "Out"}).ok());
}

TEST_F(MemoryWorld, GetBufferFailsOnRequest) {
  const auto id = audio.add_endpoint("Out");
  auto stream = audio.open_render_stream({id, "Out"}).value();
  ASSERT_TRUE(stream->start().ok());
  audio.fail_render_buffers(id, 1);
  const auto failed = stream->get_buffer(10);
  ASSERT_FALSE(failed.ok());
  // A failure on request is not a lost device, and the same stream hands out a buffer on the next
  // call.
  EXPECT_FALSE(failed.error().device_invalidated);
  EXPECT_TRUE(stream->get_buffer(10).ok());
}

TEST_F(MemoryWorld, CaptureDeliversOddPacketsOfTheProcessTree) {
  world.processes->add(100, "rekordbox.exe");
  world.processes->add(101, "helper.exe", 100);
  world.processes->add(200, "other.exe");
  // 441 does not divide the 480 frames of a 10 ms step, so packets and steps drift apart.
  audio.set_capture_packet_frames(441);
  auto capture = audio.open_process_capture(100).value();
  ASSERT_TRUE(capture->start().ok());
  audio.play(200, constant(0.5f));  // not in the tree: no packets
  clock->advance(10ms);
  // These 10 ms leave nothing behind either: had they counted, the next step would make 960 frames
  // and so two packets, where only one is expected.
  EXPECT_FALSE(capture->wait_for_packet(0ms).value());

  audio.play(101, constant(0.25f));
  clock->advance(10ms);
  ASSERT_TRUE(capture->wait_for_packet(20ms).value());
  auto packet = capture->next_packet().value();
  ASSERT_EQ(packet.frames, 441u);
  EXPECT_EQ(packet.data[0], 0.25f);
  ASSERT_TRUE(capture->release_packet(441).ok());
  EXPECT_EQ(capture->next_packet().value().frames, 0u);  // 39 frames are not a packet yet

  clock->advance(10ms);
  // The 39 frames left over and 480 new ones make 519, enough for one more packet.
  EXPECT_EQ(capture->next_packet().value().frames, 441u);
}

TEST_F(MemoryWorld, CaptureFollowsTheProcessTimeline) {
  world.processes->add(100, "rekordbox.exe");
  audio.play(100, counting());
  clock->advance(100ms);  // 4800 frames played before the capture starts
  auto capture = audio.open_process_capture(100).value();
  ASSERT_TRUE(capture->start().ok());
  clock->advance(20ms);
  auto first = capture->next_packet().value();
  ASSERT_EQ(first.frames, 480u);
  // The capture joins the process's timeline where it stands, at 100 ms times 48 frames, and does
  // not deliver what was played earlier.
  EXPECT_EQ(first.data[0], 4800.0f);
  ASSERT_TRUE(capture->release_packet(480).ok());
  auto second = capture->next_packet().value();
  EXPECT_EQ(second.data[0], 5280.0f);
}

TEST_F(MemoryWorld, PushedPacketsComeFirstAndPacketFailuresAreCounted) {
  world.processes->add(100, "rekordbox.exe");
  auto capture = audio.open_process_capture(100).value();
  ASSERT_TRUE(capture->start().ok());
  audio.push_capture_packet(100, std::vector<float>(2 * 441, 0.125f));
  audio.fail_capture_packets(1);
  EXPECT_TRUE(capture->wait_for_packet(0ms).value());
  // The failure uses up the request but not the packet, which the next call still delivers.
  EXPECT_FALSE(capture->next_packet().ok());
  auto packet = capture->next_packet().value();
  EXPECT_EQ(packet.frames, 441u);
  // The last of the packet's 882 samples, so the whole of it has been carried over.
  EXPECT_EQ(packet.data[881], 0.125f);
  ASSERT_TRUE(capture->release_packet(441).ok());
  EXPECT_EQ(capture->next_packet().value().frames, 0u);
}

TEST_F(MemoryWorld, CaptureOfAMissingProcessFails) {
  EXPECT_FALSE(audio.open_process_capture(999).ok());
}

TEST_F(MemoryWorld, WaitsGiveUpWithoutTheClockMoving) {
  const auto id = audio.add_endpoint("Out");
  auto stream = audio.open_render_stream({id, "Out"}).value();
  ASSERT_TRUE(stream->start().ok());
  // No time passes on the manual clock, so the wait has to come back with false and not block
  // until a period that never comes.
  EXPECT_FALSE(stream->wait_for_period(20ms).value());
}

}  // namespace
}  // namespace talvora::platform
