#include "sequence_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvora {
namespace {

struct Arrival {
  std::uint32_t seq;
  SequenceAction action;
};

struct SequenceCase {
  std::string name;
  std::vector<Arrival> arrivals;
  std::uint32_t expected_after;
};

constexpr SequenceAction kHoldFirst{false, false, 0, true};
constexpr SequenceAction kInOrder{true, false, 0, true};
constexpr SequenceAction kDropped{false, false, 0, false};
constexpr SequenceAction kOneMissing{true, true, 0, true};
constexpr SequenceAction conceal(std::uint32_t frames) {
  return {true, false, frames, true};
}

class SequenceStepTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceStepTest, DecidesEachArrival) {
  SequenceStep step;
  const auto& param = GetParam();
  for (std::size_t i = 0; i < param.arrivals.size(); ++i) {
    EXPECT_EQ(step.on_packet(param.arrivals[i].seq), param.arrivals[i].action)
        << "arrival " << i << " (seq " << param.arrivals[i].seq << ")";
  }
  EXPECT_EQ(step.expected(), param.expected_after);
}

INSTANTIATE_TEST_SUITE_P(
    ArrivalOrders, SequenceStepTest,
    testing::Values(
        // The first packet, whatever its number, is only held.
        SequenceCase{"in_order", {{5, kHoldFirst}, {6, kInOrder}, {7, kInOrder}}, 8},
        SequenceCase{
            "one_gap_is_rebuilt_by_fec", {{5, kHoldFirst}, {6, kInOrder}, {8, kOneMissing}}, 9},
        SequenceCase{
            "two_missing_are_concealed", {{5, kHoldFirst}, {6, kInOrder}, {9, conceal(2)}}, 10},
        SequenceCase{"long_gap_is_capped_at_eight",
                     {{5, kHoldFirst}, {6, kInOrder}, {20, conceal(8)}, {21, kInOrder}},
                     22},
        SequenceCase{"late_and_duplicate_are_dropped",
                     {{5, kHoldFirst}, {6, kInOrder}, {6, kDropped}, {3, kDropped}, {7, kInOrder}},
                     8},
        SequenceCase{"late_packet_after_a_gap_is_dropped",
                     {{5, kHoldFirst}, {7, kOneMissing}, {6, kDropped}, {8, kInOrder}},
                     9},
        SequenceCase{
            "wraps_in_order",
            {{4294967294u, kHoldFirst}, {4294967295u, kInOrder}, {0, kInOrder}, {1, kInOrder}},
            2},
        SequenceCase{"one_gap_across_the_wrap", {{4294967294u, kHoldFirst}, {0, kOneMissing}}, 1},
        SequenceCase{"first_packet_at_the_top", {{4294967295u, kHoldFirst}, {0, kInOrder}}, 1},
        SequenceCase{"late_by_one_less_than_a_restart_is_dropped",
                     {{100, kHoldFirst}, {101, kInOrder}, {102 - kRestartDistance + 1, kDropped}},
                     102},
        // A partner that starts over from 0 is followed from its first new packet; the packet
        // held from before the restart is still played.
        SequenceCase{"restarted_partner_is_followed_at_once",
                     {{100, kHoldFirst},
                      {101, kInOrder},
                      {0, kInOrder},
                      {1, kInOrder},
                      {1, kDropped},
                      {0, kDropped},
                      {3, kOneMissing}},
                     4},
        SequenceCase{"restart_exactly_at_the_bound",
                     {{100, kHoldFirst}, {101, kInOrder}, {102 - kRestartDistance, kInOrder}},
                     103 - kRestartDistance},
        // Within the bound the old rule holds: a young session's restart waits until its numbers
        // reach ours, at most kRestartDistance packets.
        SequenceCase{"restart_within_the_bound_is_late",
                     {{5, kHoldFirst}, {6, kInOrder}, {0, kDropped}, {7, kInOrder}},
                     8}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(SequenceStep, HoldsOnlyAfterTheFirstAcceptedPacket) {
  SequenceStep step;
  EXPECT_FALSE(step.holding());
  (void)step.on_packet(10);
  EXPECT_TRUE(step.holding());
}

}  // namespace
}  // namespace talvora
