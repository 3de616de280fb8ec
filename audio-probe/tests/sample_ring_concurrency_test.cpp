#include "sample_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talvora {
namespace {

TEST(SampleRing, FullAndEmpty) {
  auto [producer, consumer] = make_sample_ring(8);  // 4 frames
  float left = -1.0f;
  float right = -1.0f;
  EXPECT_FALSE(consumer.pop_frame(left, right));
  EXPECT_EQ(left, -1.0f);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(producer.push_frame(float(i), float(-i)));
  EXPECT_FALSE(producer.push_frame(9.0f, 9.0f));  // full: both samples discarded
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(consumer.pop_frame(left, right));
    EXPECT_EQ(left, float(i));
    EXPECT_EQ(right, float(-i));
  }
  EXPECT_FALSE(consumer.pop_frame(left, right));
}

TEST(SampleRing, PositionsWrapPastTwiceTheCapacity) {
  auto [producer, consumer] = make_sample_ring(6);  // 3 frames
  float values[6] = {};
  for (int round = 0; round < 20; ++round) {
    const float frames[4] = {float(round), float(round) + 0.5f, float(round) + 1,
                             float(round) + 1.5f};
    ASSERT_EQ(producer.push_frames(frames, 2), 2u);
    ASSERT_EQ(consumer.pop_frames(values, 3), 2u);
    EXPECT_EQ(values[0], float(round));
    EXPECT_EQ(values[3], float(round) + 1.5f);
  }
}

TEST(SampleRing, PartialPushStopsAtFull) {
  auto [producer, consumer] = make_sample_ring(kSampleRingCapacity);
  EXPECT_EQ(producer.capacity(), 122880u);
  std::vector<float> block(2 * 70000, 1.0f);
  EXPECT_EQ(producer.push_frames(block.data(), 70000), 61440u);
}

// One producer and one consumer thread: every frame arrives once, in order, with its two
// samples together, although the ring is far smaller than what passes through it.
TEST(SampleRing, ProducerAndConsumerThreads) {
  // Named ends rather than a structured binding: lambdas capture these (clang 14 cannot capture
  // a binding).
  auto ring = make_sample_ring(256);
  SampleRingProducer& producer = ring.first;
  SampleRingConsumer& consumer = ring.second;
  constexpr std::uint32_t kFrames = 200000;
  std::thread producing([&producer] {
    for (std::uint32_t i = 0; i < kFrames;) {
      if (producer.push_frame(float(i), -float(i))) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t next = 0;
  bool in_order = true;
  while (next < kFrames) {
    float left = 0.0f;
    float right = 0.0f;
    if (!consumer.pop_frame(left, right)) {
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && left == float(next) && right == -float(next);
    ++next;
  }
  producing.join();
  EXPECT_TRUE(in_order);
  float left = 0.0f;
  float right = 0.0f;
  EXPECT_FALSE(consumer.pop_frame(left, right));
}

// A producer that outruns the consumer loses whole frames, never single samples.
TEST(SampleRing, OverrunDropsWholeFrames) {
  auto ring = make_sample_ring(64);
  SampleRingProducer& producer = ring.first;
  SampleRingConsumer& consumer = ring.second;
  std::atomic<bool> done{false};
  std::thread producing([&] {
    for (std::uint32_t i = 0; i < 50000; ++i) (void)producer.push_frame(float(i), float(i));
    done = true;
  });
  bool paired = true;
  float last = -1.0f;
  bool increasing = true;
  while (!done.load()) {
    float left = 0.0f;
    float right = 0.0f;
    if (consumer.pop_frame(left, right)) {
      paired = paired && left == right;
      increasing = increasing && left > last;
      last = left;
    }
  }
  producing.join();
  EXPECT_TRUE(paired);
  EXPECT_TRUE(increasing);
}

}  // namespace
}  // namespace talvora
