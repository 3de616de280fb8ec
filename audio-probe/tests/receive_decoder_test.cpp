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
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 1000 * kMs;  // when the first packet arrives

// Each packet arrives on its turn, a link frame after the one before.
void arrive_in_turn(Fixture& fixture, std::initializer_list<std::uint32_t> seqs) {
  for (std::uint32_t seq : seqs) {
    fixture.decoder->on_audio(seq, kPackets[seq % 30],
                              kStart + static_cast<std::int64_t>(seq) * 10 * kMs);
  }
}

TEST(ReceiveDecoder, EachPacketIsDecodedAsItArrives) {
  Fixture fixture;
  fixture.decoder->on_audio(0, kPackets[0], kStart);
  EXPECT_EQ(fixture.listener.normal(), 1);
  EXPECT_TRUE(fixture.ready->load());
  EXPECT_EQ(fixture.consumer.arrival_ns(), kStart);
  EXPECT_EQ(fixture.frames_in_ring(), kLinkFrameFrames);
  arrive_in_turn(fixture, {1, 2, 3, 4, 5});
  EXPECT_NEAR(fixture.listener.last_level, -9.03f, 0.5f);
}

// What one decoder makes of the packets in the order given, a second decoder on its own: the
// ring must hold exactly that, whenever each part was made.
std::vector<float> reference(const std::vector<int>& steps) {
  auto decoder = std::move(LinkDecoder::create()).value();
  std::vector<float> out;
  std::vector<float> frame(2 * 1920);
  for (int step : steps) {
    int frames = 0;
    if (step >= 0) {
      frames = decoder.decode(kPackets[static_cast<std::size_t>(step)], frame.data(), 1920);
    } else if (step == -1) {
      frames = decoder.conceal(frame.data());
    }
    out.insert(out.end(), frame.begin(), frame.begin() + 2 * frames);
  }
  return out;
}

std::vector<float> ring_contents(Fixture& fixture) {
  std::vector<float> values(2 * 61440);
  values.resize(2 * fixture.consumer.pop_frames(values.data(), 61440));
  return values;
}

TEST(ReceiveDecoder, AGapFilledWithTheNextPacketsHelpPlaysEachPacketInItsTurn) {
  Fixture fixture;
  arrive_in_turn(fixture, {5, 6, 8});
  EXPECT_EQ(fixture.listener.normal(), 3);
  EXPECT_EQ(fixture.listener.fec(), 1);
  EXPECT_EQ(fixture.listener.concealed(), 0);
  EXPECT_EQ(fixture.decoder->sequence().expected(), 9u);
  // 5, 6, the repair of 7 (CELT has nothing in-band: a concealment), then 8.
  const auto played = ring_contents(fixture);
  const auto expected = reference({5, 6, -1, 8});
  ASSERT_EQ(played.size(), expected.size());
  EXPECT_EQ(played, expected);
}

TEST(ReceiveDecoder, LongGapIsConcealedAtMostEightTimes) {
  Fixture fixture;
  arrive_in_turn(fixture, {5, 6, 20});
  EXPECT_EQ(fixture.listener.normal(), 3);
  EXPECT_EQ(fixture.listener.concealed(), 8);
  EXPECT_EQ(fixture.consumer.concealed_frames(), 8u);
  EXPECT_EQ(fixture.frames_in_ring(), 11 * kLinkFrameFrames);
  EXPECT_EQ(fixture.decoder->sequence().expected(), 21u);
}

TEST(ReceiveDecoder, DuplicatesAndLatePacketsChangeNothing) {
  Fixture fixture;
  arrive_in_turn(fixture, {5, 6, 6, 2, 5});
  EXPECT_EQ(fixture.listener.normal(), 2);
  EXPECT_EQ(fixture.listener.fec() + fixture.listener.concealed(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), 2 * kLinkFrameFrames);
}

// The expected packet is late while the ring holds no more than a period: it is waited for until
// just before the playout's next take, then concealed in its place. When it comes after all it is
// counted as the order of arrival says (decoded in order) and dropped, unless the ring with it
// would still hold no more than the playout wants: then it is played after its stand-in.
TEST(ReceiveDecoder, AMissingPacketThePlayoutCannotWaitForIsConcealed) {
  struct Case {
    std::uint32_t wanted_frames;
    std::vector<int> played;
  };
  // 5 and the stand-in are in the ring when 6 comes.
  for (const Case& c :
       {Case{0, {5, -1, 7}}, Case{2 * kLinkFrameFrames, {5, -1, 7}},
        Case{3 * kLinkFrameFrames - 1, {5, -1, 7}}, Case{3 * kLinkFrameFrames, {5, -1, 6, 7}}}) {
    SCOPED_TRACE(c.wanted_frames);
    Fixture fixture;
    fixture.consumer.mark_wanted(c.wanted_frames);
    arrive_in_turn(fixture, {5});
    const std::int64_t due = kStart + 60 * kMs;  // 6's turn
    fixture.consumer.mark_next_take(due + 5 * kMs);
    // Not yet due: nothing happens, and the answer says when to look again.
    std::int64_t again = fixture.decoder->conceal_overdue(due - 2 * kMs);
    EXPECT_GT(again, due - 2 * kMs);
    EXPECT_LE(again, due + 2 * kMs);
    // Overdue, but the take that would miss it is still 3 ms away.
    again = fixture.decoder->conceal_overdue(due + 2 * kMs);
    EXPECT_EQ(again, due + 4 * kMs);
    EXPECT_EQ(fixture.consumer.stand_ins(), 0u);
    // Just before the take: concealed now, the playout told; the next check is 7's turn.
    EXPECT_GT(fixture.decoder->conceal_overdue(again), due + 9 * kMs);
    EXPECT_EQ(fixture.consumer.stand_ins(), 1u);
    EXPECT_EQ(fixture.consumer.concealed_frames(), 1u);
    EXPECT_EQ(fixture.decoder->sequence().expected(), 7u);
    EXPECT_EQ(fixture.listener.fec() + fixture.listener.concealed(), 0) << "counted when it closes";

    fixture.decoder->on_audio(6, kPackets[6], due + 4 * kMs);  // late after its concealment
    EXPECT_EQ(fixture.listener.normal(), 2);
    fixture.decoder->on_audio(7, kPackets[7], due + 10 * kMs);
    EXPECT_EQ(fixture.listener.normal(), 3);
    EXPECT_EQ(fixture.listener.fec() + fixture.listener.concealed(), 0);
    EXPECT_EQ(fixture.consumer.concealed_frames(), 1u);
    EXPECT_EQ(ring_contents(fixture), reference(c.played));
  }
}

TEST(ReceiveDecoder, AMissingPacketIsWaitedForWhileTheRingHoldsMoreThanAPeriod) {
  Fixture fixture;
  // Three packets at once: 30 ms in the ring when 8 is due.
  for (std::uint32_t seq : {5u, 6u, 7u}) fixture.decoder->on_audio(seq, kPackets[seq], kStart);
  const std::int64_t due = kStart + 10 * kMs;
  const std::int64_t again = fixture.decoder->conceal_overdue(due + 5 * kMs);
  EXPECT_EQ(fixture.consumer.stand_ins(), 0u);
  // Looked at again once the ring is down to a period: 20 ms of it played.
  EXPECT_NEAR(static_cast<double>(again - (due + 5 * kMs)), 20.0 * kMs, 0.1 * kMs);
  fixture.decoder->on_audio(9, kPackets[9], due + 10 * kMs);  // the next one, in time
  EXPECT_EQ(fixture.listener.fec(), 1);
  EXPECT_EQ(ring_contents(fixture), reference({5, 6, 7, -1, 9}));
}

TEST(ReceiveDecoder, ALongSilenceIsConcealedEightTimesThenLeftToRunDry) {
  Fixture fixture;
  arrive_in_turn(fixture, {5});
  // The playout takes a period every 10 ms; the decoder looks just before each take.
  std::size_t concealed_frames = 0;
  std::int64_t now = kStart + 55 * kMs;
  std::int64_t again = 0;
  for (; now < kStart + 500 * kMs; now += 10 * kMs) {
    concealed_frames += fixture.frames_in_ring();
    fixture.consumer.mark_next_take(now + 10 * kMs);
    again = fixture.decoder->conceal_overdue(now + 9 * kMs + kMs / 2);
    // Only what the playout cannot wait for: one link frame per take.
    EXPECT_LE(fixture.consumer.waiting_frames(), kLinkFrameFrames);
  }
  concealed_frames += fixture.frames_in_ring();
  EXPECT_EQ(again, ReceiveDecoder::kNothingAwaited);
  EXPECT_EQ(fixture.consumer.stand_ins(), 8u);
  EXPECT_EQ(concealed_frames, kLinkFrameFrames + 8 * kLinkFrameFrames);
  // The partner is back with 60: the gap counts its eight concealed frames, no more are made.
  fixture.decoder->on_audio(60, kPackets[0], now);
  EXPECT_EQ(fixture.listener.concealed(), 8);
  EXPECT_EQ(fixture.frames_in_ring(), kLinkFrameFrames);
}

// A partner that reconnects numbers from 0 again; after 200 packets of the old numbering its
// first new packet is already decoded, and its own duplicates are still dropped.
TEST(ReceiveDecoder, RestartedPartnerIsHeardAgainAtOnce) {
  Fixture fixture;
  for (std::uint32_t seq = 200; seq < 203; ++seq)
    fixture.decoder->on_audio(seq, kPackets[seq % 30], kStart);
  EXPECT_EQ(fixture.listener.normal(), 3);
  EXPECT_EQ(fixture.frames_in_ring(), 3 * kLinkFrameFrames);

  arrive_in_turn(fixture, {0, 1, 1, 2});
  EXPECT_EQ(fixture.listener.normal(), 6);
  EXPECT_EQ(fixture.listener.fec() + fixture.listener.concealed(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), 3 * kLinkFrameFrames);
  EXPECT_EQ(fixture.decoder->sequence().expected(), 3u);
}

TEST(ReceiveDecoder, CorruptPacketIsSkippedWithoutCounting) {
  Fixture fixture;
  const std::vector<std::uint8_t> garbage(3, 0xFF);
  fixture.decoder->on_audio(1, garbage, kStart);  // an error, nothing pushed
  EXPECT_EQ(fixture.listener.normal(), 0);
  EXPECT_EQ(fixture.frames_in_ring(), 0u);
  EXPECT_FALSE(fixture.ready->load());
  arrive_in_turn(fixture, {2});
  EXPECT_EQ(fixture.listener.normal(), 1);
}

TEST(ReceiveDecoder, FullRingLosesSamplesButKeepsCounting) {
  CountingListener listener;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto [producer, consumer] = make_sample_ring(2 * kLinkFrameFrames);  // room for one frame
  auto decoder = std::move(ReceiveDecoder::create(std::move(producer), ready, listener)).value();
  for (std::uint32_t seq = 0; seq < 5; ++seq) decoder->on_audio(seq, kPackets[seq], kStart);
  EXPECT_EQ(listener.normal(), 5);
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
