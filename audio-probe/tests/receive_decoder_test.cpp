#include "receive_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "link_frame.h"

namespace talvora {
namespace {

struct CountingListener : DecodeListener {
  void on_decoded(DecodeKind kind, float level_db) override {
    ++counts[static_cast<int>(kind)];
    last_level = level_db;
  }
  int counts[3] = {0, 0, 0};
  float last_level = 0.0f;
  int normal() const { return counts[0]; }
  int fec() const { return counts[1]; }
  int concealed() const { return counts[2]; }
};

// Opus packets of a 997 Hz sine, one per link frame.
std::vector<std::vector<std::uint8_t>> encode_packets(int count) {
  auto encoder = LinkEncoder::create();
  EXPECT_TRUE(encoder.ok());
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> frame(kLinkFrameValues);
  for (int p = 0; p < count; ++p) {
    for (std::size_t i = 0; i < kLinkFrameFrames; ++i) {
      const double t = static_cast<double>(p * kLinkFrameFrames + i) / 48000.0;
      frame[2 * i] = frame[2 * i + 1] =
          0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * t));
    }
    std::vector<std::uint8_t> packet(4000);
    const int size = encoder->encode(frame.data(), packet);
    EXPECT_GT(size, 0);
    packet.resize(static_cast<std::size_t>(size));
    packets.push_back(std::move(packet));
  }
  return packets;
}

struct Fixture {
  Fixture() {
    auto [producer, ring_consumer] = make_sample_ring(kSampleRingCapacity);
    consumer = std::move(ring_consumer);
    decoder = std::move(ReceiveDecoder::create(std::move(producer), ready, listener)).value();
  }
  std::size_t frames_in_ring() {
    std::vector<float> sink(2 * 61440);
    return consumer.pop_frames(sink.data(), 61440);
  }
  CountingListener listener;
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  SampleRingConsumer consumer;
  std::unique_ptr<ReceiveDecoder> decoder;
};

const auto kPackets = encode_packets(30);

TEST(ReceiveDecoder, FirstPacketIsHeldUntilTheNextArrives) {
  Fixture fixture;
  fixture.decoder->on_audio(0, kPackets[0]);
  EXPECT_EQ(fixture.listener.normal(), 0);
  EXPECT_FALSE(fixture.ready->load());
  fixture.decoder->on_audio(1, kPackets[1]);
  EXPECT_EQ(fixture.listener.normal(), 1);
  EXPECT_TRUE(fixture.ready->load());
  EXPECT_EQ(fixture.frames_in_ring(), kLinkFrameFrames);
  for (std::uint32_t seq = 2; seq < 6; ++seq) fixture.decoder->on_audio(seq, kPackets[seq]);
  EXPECT_NEAR(fixture.listener.last_level, -9.03f, 0.5f);
}

TEST(ReceiveDecoder, OneLostPacketGoesThroughFec) {
  Fixture fixture;
  for (std::uint32_t seq : {5u, 6u, 8u}) fixture.decoder->on_audio(seq, kPackets[seq]);
  EXPECT_EQ(fixture.listener.normal(), 2);
  EXPECT_EQ(fixture.listener.fec(), 1);
  EXPECT_EQ(fixture.listener.concealed(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), 3 * kLinkFrameFrames);
  EXPECT_EQ(fixture.decoder->sequence().expected(), 9u);
}

TEST(ReceiveDecoder, LongGapIsConcealedAtMostEightTimes) {
  Fixture fixture;
  // When 20 arrives, 6 is decoded and 8 frames (not 13) are concealed.
  for (std::uint32_t seq : {5u, 6u, 20u}) fixture.decoder->on_audio(seq, kPackets[seq]);
  EXPECT_EQ(fixture.listener.normal(), 2);
  EXPECT_EQ(fixture.listener.concealed(), 8);
  EXPECT_EQ(fixture.frames_in_ring(), 10 * kLinkFrameFrames);
  EXPECT_EQ(fixture.decoder->sequence().expected(), 21u);
}

TEST(ReceiveDecoder, DuplicatesAndLatePacketsChangeNothing) {
  Fixture fixture;
  for (std::uint32_t seq : {5u, 6u, 6u, 2u, 5u}) fixture.decoder->on_audio(seq, kPackets[seq]);
  EXPECT_EQ(fixture.listener.normal(), 1);
  EXPECT_EQ(fixture.listener.fec() + fixture.listener.concealed(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), kLinkFrameFrames);
}

// A partner that reconnects numbers from 0 again; after 200 packets of the old numbering its
// second new packet is already decoded, and its own duplicates are still dropped.
TEST(ReceiveDecoder, RestartedPartnerIsHeardAgainAtOnce) {
  Fixture fixture;
  for (std::uint32_t seq = 200; seq < 203; ++seq)
    fixture.decoder->on_audio(seq, kPackets[seq % 30]);
  EXPECT_EQ(fixture.listener.normal(), 2);
  EXPECT_EQ(fixture.frames_in_ring(), 2 * kLinkFrameFrames);

  for (std::uint32_t seq : {0u, 1u, 1u, 2u}) fixture.decoder->on_audio(seq, kPackets[seq]);
  // 202 (held from before), then 0 and 1; the duplicate 1 moves nothing.
  EXPECT_EQ(fixture.listener.normal(), 5);
  EXPECT_EQ(fixture.listener.fec() + fixture.listener.concealed(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), 3 * kLinkFrameFrames);
  EXPECT_EQ(fixture.decoder->sequence().expected(), 3u);
}

TEST(ReceiveDecoder, CorruptPacketIsSkippedWithoutCounting) {
  Fixture fixture;
  const std::vector<std::uint8_t> garbage(3, 0xFF);
  fixture.decoder->on_audio(1, garbage);
  fixture.decoder->on_audio(2, kPackets[2]);  // decodes the garbage: an error, nothing pushed
  EXPECT_EQ(fixture.listener.normal(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), 0u);
  fixture.decoder->on_audio(3, kPackets[3]);
  EXPECT_EQ(fixture.listener.normal(), 1);
}

TEST(ReceiveDecoder, FullRingLosesSamplesButKeepsCounting) {
  CountingListener listener;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto [producer, consumer] = make_sample_ring(2 * kLinkFrameFrames);  // room for one frame
  auto decoder = std::move(ReceiveDecoder::create(std::move(producer), ready, listener)).value();
  for (std::uint32_t seq = 0; seq < 5; ++seq) decoder->on_audio(seq, kPackets[seq]);
  EXPECT_EQ(listener.normal(), 4);
  std::vector<float> values(4 * kLinkFrameFrames);
  EXPECT_EQ(consumer.pop_frames(values.data(), 2 * kLinkFrameFrames), kLinkFrameFrames);
}

TEST(LatencyFromPong, HalfTheRoundTripWhenPositive) {
  // Sent at 1000, partner held it 200 us, back at 1600: 400 us round trip.
  EXPECT_EQ(latency_from_pong(1000, 50000, 50200, 1600), 0.2);
  EXPECT_EQ(latency_from_pong(1000, 50000, 50000, 1000), std::nullopt);
  EXPECT_EQ(latency_from_pong(1000, 50000, 50600, 1400), std::nullopt);
  // Clocks far apart only cancel out.
  EXPECT_EQ(latency_from_pong(10, 0xFFFFFFFFFFFF0000ull, 0xFFFFFFFFFFFF0010ull, 4026), 2.0);
}

}  // namespace
}  // namespace talvora
