/*
 * Constant and sine blocks, one link frame long, go through block_level_db, and the decibels it
 * returns are checked for silent, very quiet and full-scale input.
 */
#include "block_level.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "link_frame.h"

namespace talvora {
namespace {

std::array<float, kLinkFrameValues> filled(float value) {
  std::array<float, kLinkFrameValues> block;
  block.fill(value);
  return block;
}

// By formula 1e-10 would be -200 dB, yet it reads the floor, while 1e-6 in the next test reads its
// true -120.
TEST(BlockLevel, SilenceReadsTheFloor) {
  EXPECT_EQ(block_level_db(filled(0.0f).data()), -90.0f);
  EXPECT_EQ(block_level_db(filled(1e-10f).data()), -90.0f);
}

TEST(BlockLevel, QuietBlocksAreNotClamped) {
  EXPECT_NEAR(block_level_db(filled(1e-6f).data()), -120.0f, 0.01f);
  EXPECT_NEAR(block_level_db(filled(-1e-6f).data()), -120.0f, 0.01f);
}

// A sine's RMS is its peak over the square root of 2, and 20 * log10(0.707) is -3.01 dB.
TEST(BlockLevel, FullScaleSineReadsMinusThree) {
  std::array<float, kLinkFrameValues> block;
  for (std::size_t i = 0; i < kLinkFrameFrames; ++i) {
    const float value = static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0));
    block[2 * i] = value;
    block[2 * i + 1] = value;
  }
  EXPECT_NEAR(block_level_db(block.data()), -3.01f, 0.01f);
  EXPECT_NEAR(block_level_db(filled(1.0f).data()), 0.0f, 1e-4f);
}

}  // namespace
}  // namespace talvora
