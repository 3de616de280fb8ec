#include "backlog_trimmer.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvora {
namespace {

constexpr std::uint32_t kPeriod = 480;

// A ring fed with a ramp (frame n carries n in both channels) one period per fill, as the
// receive task feeds it, and drained by a trimmer as the render thread drains it.
class RampPlayback {
 public:
  explicit RampPlayback(BacklogTrimmerOptions options)
      : ring_(make_sample_ring(kSampleRingCapacity)), trimmer_(2 * kPeriod, options) {}

  void arrive(std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i, ++next_) {
      ASSERT_TRUE(ring_.first.push_frame(float(next_), float(next_)));
    }
  }
  // One render wake-up; returns the left channel it played.
  std::vector<float> play() {
    std::vector<float> out(2 * kPeriod, -1.0f);
    trimmer_.fill(ring_.second, out.data(), kPeriod);
    std::vector<float> left(kPeriod);
    for (std::uint32_t i = 0; i < kPeriod; ++i) {
      EXPECT_EQ(out[2 * i], out[2 * i + 1]);
      left[i] = out[2 * i];
    }
    return left;
  }
  std::size_t left_in_ring() { return ring_.second.waiting_frames(); }
  const BacklogTrimmer& trimmer() const { return trimmer_; }

 private:
  std::pair<SampleRingProducer, SampleRingConsumer> ring_;
  BacklogTrimmer trimmer_;
  std::uint32_t next_ = 0;
};

BacklogTrimmerOptions small_window() {
  BacklogTrimmerOptions options;
  options.window_fills = 10;
  return options;
}

// A backlog of 3 periods that no late arrival uses is cut down to the cushion after one
// window, over two fills, each fading from the frames it skips into the frames after them; then
// the ramp runs on at the lower delay.
TEST(BacklogTrimmer, DropsABacklogThatAWholeWindowLeftUnused) {
  RampPlayback playback(small_window());
  const std::uint32_t backlog = 3 * kPeriod;
  playback.arrive(backlog);
  for (int fill = 0; fill < 10; ++fill) {
    playback.arrive(kPeriod);
    const auto left = playback.play();
    EXPECT_EQ(left.front(), float(fill * kPeriod));  // nothing dropped inside the window
    EXPECT_EQ(left.back(), float(fill * kPeriod + kPeriod - 1));
  }
  EXPECT_EQ(playback.left_in_ring(), backlog);

  float expected = 10 * kPeriod;
  std::uint32_t cuts = 0;
  for (int fill = 0; fill < 4; ++fill) {
    playback.arrive(kPeriod);
    const auto left = playback.play();
    const float skipped = left.back() - (expected + kPeriod - 1);
    if (skipped > 0) {
      ++cuts;
      for (std::uint32_t i = 1; i < kPeriod; ++i) ASSERT_GT(left[i], left[i - 1]);  // no jump
      EXPECT_GT(left.front(), expected - 1);
      EXPECT_LT(left.front(), expected + 10);
      EXPECT_EQ(left[300], expected + skipped + 300);  // past the crossfade: the later frames
    } else {
      EXPECT_EQ(left.front(), expected);
    }
    expected = left.back() + 1;
  }
  EXPECT_EQ(cuts, 2u);
  const std::uint32_t cushion = BacklogTrimmerOptions{}.cushion_frames;
  EXPECT_EQ(playback.trimmer().trimmed_frames(), backlog - cushion);
  EXPECT_EQ(playback.left_in_ring(), cushion);
}

// Cases that keep every frame: the ring ran dry once in each window (the margin was needed), or
// the margin is within the cushion plus the least worth cutting.
TEST(BacklogTrimmer, KeepsAMarginThatWasNeededOrIsSmall) {
  struct Case {
    const char* name;
    std::uint32_t backlog;
    bool late_in_each_window;  // once per window a period arrives only after the fill
  };
  for (const Case& test : {Case{"late arrival in each window", kPeriod, true},
                           Case{"margin within the cushion and the least cut", 350, false}}) {
    SCOPED_TRACE(test.name);
    RampPlayback playback(small_window());
    playback.arrive(test.backlog);
    for (int fill = 0; fill < 30; ++fill) {
      if (test.late_in_each_window && fill % 10 == 4) {
        playback.play();  // plays the margin, and the period arrives after it
        playback.arrive(kPeriod);
        continue;
      }
      playback.arrive(kPeriod);
      playback.play();
    }
    EXPECT_EQ(playback.trimmer().trimmed_frames(), 0u);
  }
}

TEST(BacklogTrimmer, EmptyRingPlaysSilence) {
  RampPlayback playback(small_window());
  playback.arrive(100);
  const auto left = playback.play();
  EXPECT_EQ(left[99], 99.0f);
  EXPECT_EQ(left[100], 0.0f);
  EXPECT_EQ(left.back(), 0.0f);
}

}  // namespace
}  // namespace talvora
