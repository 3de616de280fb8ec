#include "gain_ramp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace talvora {
namespace {

// A level change moves over 10 ms, never by more than one ramp step per frame, and lands on the
// level asked for; levels outside 0..1 (or not a number) are clamped, a mute is silent.
TEST(GainRamp, LevelChangesRampWithoutAStep) {
  struct Case {
    float from;
    float asked;
    float lands_on;
    bool muted = false;
  };
  for (const Case c : {Case{1.0f, 0.0f, 0.0f}, Case{0.0f, 1.0f, 1.0f}, Case{1.0f, 0.3f, 0.3f},
                       Case{0.5f, 7.0f, 1.0f}, Case{0.5f, -1.0f, 0.0f},
                       Case{1.0f, std::nanf(""), 0.0f}, Case{0.8f, 0.8f, 0.0f, true}}) {
    LevelSetting level(c.from);
    GainRamp gain(level, 480);
    level.set(c.asked, c.muted);
    std::vector<float> block(2 * 1000, 1.0f);  // a constant signal shows the gain itself
    gain.apply(block.data(), 1000);
    float previous = c.from;
    for (std::uint32_t i = 0; i < 1000; ++i) {
      ASSERT_LE(std::abs(block[2 * i] - previous), 1.0f / 480 + 1e-6f) << "frame " << i;
      ASSERT_EQ(block[2 * i], block[2 * i + 1]);
      previous = block[2 * i];
    }
    EXPECT_FLOAT_EQ(block[2 * 480], c.lands_on) << "from " << c.from << " to " << c.asked;
    EXPECT_FLOAT_EQ(block.back(), c.lands_on);
  }
}

}  // namespace
}  // namespace talvora
