/*
 * Packets of various lengths are pushed through a CaptureEncoder whose sink records the levels and
 * datagrams it is handed. The tests then compare those records with the encoder's own counters:
 * values still queued, the next sequence number, and what was dropped. Encoding runs inside the
 * call, so the results can be read as soon as on_packet or encode_pending returns.
 */
#include "capture_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "link_frame.h"
#include "protocol.h"

namespace talvora {
namespace {

// Copies each datagram, since a span owns no bytes and the tests read them after the callback has
// returned.
struct RecordingSink : EncodedFrameSink {
  void on_level(float level_db) override { levels.push_back(level_db); }
  void on_frame(std::span<const std::uint8_t> datagram) override {
    datagrams.emplace_back(datagram.begin(), datagram.end());
  }
  std::vector<float> levels;
  std::vector<std::vector<std::uint8_t>> datagrams;
};

// Interleaved stereo at half of full scale. `first` is the index of the first frame, so packets
// made with 0, 441 and 882 join into one unbroken sine.
std::vector<float> sine_frames(std::uint32_t frames, std::uint32_t first = 0) {
  std::vector<float> values(2 * frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float value =
        0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * (first + i) / 48000.0));
    values[2 * i] = value;
    values[2 * i + 1] = value;
  }
  return values;
}

// The encoder reports to `sink` on later calls too, so the sink has to outlive it; each test
// declares the sink first, which destroys it last.
std::unique_ptr<CaptureEncoder> make_encoder(RecordingSink& sink, std::uint32_t room = 7) {
  auto created = CaptureEncoder::create(room, sink);
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

TEST(CaptureEncoder, OddPacketsLeaveTheRemainderQueued) {
  RecordingSink sink;
  auto encoder = make_encoder(sink);
  const auto first = sine_frames(441);
  encoder->on_packet(first.data(), 441);
  EXPECT_EQ(encoder->queued_values(), 882u);
  EXPECT_TRUE(sink.datagrams.empty());

  const auto second = sine_frames(441, 441);
  encoder->on_packet(second.data(), 441);
  EXPECT_EQ(sink.datagrams.size(), 1u);
  // Two packets bring 1764 values, and one link frame takes 960 of them.
  EXPECT_EQ(encoder->queued_values(), 804u);

  // 2646 values in all: two link frames out, 726 values waiting.
  const auto third = sine_frames(441, 882);
  encoder->on_packet(third.data(), 441);
  EXPECT_EQ(sink.datagrams.size(), 2u);
  EXPECT_EQ(encoder->queued_values(), 3 * 882u - 2 * kLinkFrameValues);
  EXPECT_EQ(encoder->next_seq(), 2u);
}

TEST(CaptureEncoder, DatagramCarriesRelayHeaderAndNumberedAudioHeader) {
  RecordingSink sink;
  // The largest 32-bit room number shows that no part of it is lost on the way through the header.
  auto encoder = make_encoder(sink, 4294967295u);
  const auto audio = sine_frames(960);
  encoder->on_packet(audio.data(), 960);
  ASSERT_EQ(sink.datagrams.size(), 2u);
  for (std::uint32_t seq = 0; seq < 2; ++seq) {
    const auto& datagram = sink.datagrams[seq];
    auto parsed = protocol::parse_relay_datagram(datagram);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->kind, protocol::Kind::audio);
    EXPECT_EQ(parsed->room, 4294967295u);
    const auto header = protocol::parse_audio_header(parsed->body);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->seq, seq);
    // The relay and audio headers take 25 bytes together, and the rest of the datagram is payload.
    EXPECT_EQ(datagram.size(), 25u + header->payload_len);
    EXPECT_GT(header->capture_time_us, 0u);
  }
}

TEST(CaptureEncoder, LevelsOfSilentAndQuietBlocks) {
  RecordingSink sink;
  auto encoder = make_encoder(sink);
  // A null pointer stands for silence of the given length: it still fills a block, reports the
  // floor level and yields a datagram.
  encoder->on_packet(nullptr, 480);  // a packet the platform marked silent
  const std::vector<float> quiet(kLinkFrameValues, 1e-6f);
  encoder->on_packet(quiet.data(), 480);
  const auto loud = sine_frames(480);
  encoder->on_packet(loud.data(), 480);
  ASSERT_EQ(sink.levels.size(), 3u);
  EXPECT_EQ(sink.levels[0], -90.0f);
  EXPECT_NEAR(sink.levels[1], -120.0f, 0.01f);
  // Half amplitude is -6.02 dB and the sine's RMS another -3.01. The tolerance is wider here
  // because 997 Hz fits 9.97 cycles, not a whole number, into 480 frames.
  EXPECT_NEAR(sink.levels[2], -9.03f, 0.05f);
  EXPECT_EQ(sink.datagrams.size(), 3u);
}

TEST(CaptureEncoder, TakenPacketWaitsUntilEncoded) {
  RecordingSink sink;
  auto encoder = make_encoder(sink);
  auto audio = sine_frames(480);
  encoder->take_packet(audio.data(), 480);
  std::fill(audio.begin(), audio.end(), 0.0f);  // the platform may reuse its buffer now
  encoder->encode_pending();
  ASSERT_EQ(sink.levels.size(), 1u);
  // The sine reads about -9 dB; had the encoder kept only the pointer, the zeroed buffer would
  // read -90.
  EXPECT_GT(sink.levels[0], -10.0f);
}

// The copy is sized by the bound, not by the buffer size the platform reports: a longer packet is
// dropped whole and counted, and none of it is read (the tiny buffer below would overflow).
TEST(CaptureEncoder, PacketsLongerThanTheBoundAreDroppedAndCounted) {
  RecordingSink sink;
  auto encoder = make_encoder(sink);
  const auto longest = sine_frames(CaptureEncoder::kMaxPacketFrames);
  encoder->on_packet(longest.data(), CaptureEncoder::kMaxPacketFrames);
  EXPECT_EQ(sink.datagrams.size(), CaptureEncoder::kMaxPacketFrames / kLinkFrameFrames);
  EXPECT_EQ(encoder->dropped_packets(), 0u);

  const std::vector<float> tiny(2, 0.5f);
  // Doubled to a count of values in 32 bits, 0x80000001 wraps to 2, which would seem to fit the
  // tiny buffer, so the bound has to hold for the frame count itself.
  const std::uint32_t too_long[] = {CaptureEncoder::kMaxPacketFrames + 1, 0x80000001u};
  for (const std::uint32_t frames : too_long) {
    SCOPED_TRACE(frames);
    encoder->on_packet(tiny.data(), frames);
    EXPECT_EQ(sink.datagrams.size(), CaptureEncoder::kMaxPacketFrames / kLinkFrameFrames);
    // Zero also relies on kMaxPacketFrames being a whole number of link frames, so that the
    // longest packet leaves no remainder.
    EXPECT_EQ(encoder->queued_values(), 0u);
  }
  EXPECT_EQ(encoder->dropped_packets(), 2u);
  EXPECT_EQ(encoder->dropped_frames(), CaptureEncoder::kMaxPacketFrames + 1 + 0x80000001ull);

  // What follows is taken as usual.
  encoder->on_packet(longest.data(), kLinkFrameFrames);
  EXPECT_EQ(sink.datagrams.size(), CaptureEncoder::kMaxPacketFrames / kLinkFrameFrames + 1);
}

}  // namespace
}  // namespace talvora
