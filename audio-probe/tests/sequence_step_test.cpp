#include "sequence_step.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvora {
namespace {

// One arrival (a sequence number and what it should do), or, without a number, the playout's
// word that the expected packet is overdue and cannot be waited for (and whether a frame is to
// be concealed for it).
struct Event {
  std::optional<std::uint32_t> seq;
  SequenceAction action{};
  bool concealed = false;
};

Event arrive(std::uint32_t seq, SequenceAction action) {
  return {seq, action, false};
}
Event overdue(bool concealed = true) {
  return {std::nullopt, {}, concealed};
}

struct SequenceCase {
  std::string name;
  std::vector<Event> events;
  std::uint32_t expected_after;
};

constexpr SequenceAction kDecode{.decode = true};
constexpr SequenceAction kDropped{};
constexpr SequenceAction kOneMissing{.fec = true, .decode = true, .counted_fec = 1};
constexpr SequenceAction conceal(std::uint32_t frames) {
  return {.conceal = frames, .decode = true, .counted_concealed = frames};
}
// A gap whose frames were (partly) concealed while it was awaited.
constexpr SequenceAction closes(std::uint32_t conceal_now, std::uint32_t counted_fec,
                                std::uint32_t counted_concealed) {
  return {.conceal = conceal_now,
          .decode = true,
          .counted_fec = counted_fec,
          .counted_concealed = counted_concealed};
}

class SequenceStepTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceStepTest, DecidesEachEvent) {
  SequenceStep step;
  const auto& param = GetParam();
  for (std::size_t i = 0; i < param.events.size(); ++i) {
    const Event& event = param.events[i];
    if (event.seq) {
      EXPECT_EQ(step.on_packet(*event.seq), event.action)
          << "event " << i << " (seq " << *event.seq << ")";
    } else {
      EXPECT_EQ(step.conceal_missing(), event.concealed) << "event " << i << " (overdue)";
    }
  }
  EXPECT_EQ(step.expected(), param.expected_after);
}

INSTANTIATE_TEST_SUITE_P(
    ArrivalOrders, SequenceStepTest,
    testing::Values(
        // The first packet, whatever its number, is decoded at once.
        SequenceCase{"in_order", {arrive(5, kDecode), arrive(6, kDecode), arrive(7, kDecode)}, 8},
        SequenceCase{"one_gap_is_rebuilt_with_the_next_packet",
                     {arrive(5, kDecode), arrive(6, kDecode), arrive(8, kOneMissing)},
                     9},
        SequenceCase{"two_missing_are_concealed",
                     {arrive(5, kDecode), arrive(6, kDecode), arrive(9, conceal(2))},
                     10},
        SequenceCase{
            "long_gap_is_capped_at_eight",
            {arrive(5, kDecode), arrive(6, kDecode), arrive(20, conceal(8)), arrive(21, kDecode)},
            22},
        SequenceCase{"late_and_duplicate_are_dropped",
                     {arrive(5, kDecode), arrive(6, kDecode), arrive(6, kDropped),
                      arrive(3, kDropped), arrive(7, kDecode)},
                     8},
        SequenceCase{
            "late_packet_after_a_gap_is_dropped",
            {arrive(5, kDecode), arrive(7, kOneMissing), arrive(6, kDropped), arrive(8, kDecode)},
            9},
        SequenceCase{"wraps_in_order",
                     {arrive(4294967294u, kDecode), arrive(4294967295u, kDecode),
                      arrive(0, kDecode), arrive(1, kDecode)},
                     2},
        SequenceCase{
            "one_gap_across_the_wrap", {arrive(4294967294u, kDecode), arrive(0, kOneMissing)}, 1},
        SequenceCase{
            "first_packet_at_the_top", {arrive(4294967295u, kDecode), arrive(0, kDecode)}, 1},
        SequenceCase{"late_by_one_less_than_a_restart_is_dropped",
                     {arrive(100, kDecode), arrive(101, kDecode),
                      arrive(102 - kRestartDistance + 1, kDropped)},
                     102},
        // A partner that starts over from 0 is followed from its first new packet.
        SequenceCase{
            "restarted_partner_is_followed_at_once",
            {arrive(100, kDecode), arrive(101, kDecode), arrive(0, kDecode), arrive(1, kDecode),
             arrive(1, kDropped), arrive(0, kDropped), arrive(3, kOneMissing)},
            4},
        SequenceCase{
            "restart_exactly_at_the_bound",
            {arrive(100, kDecode), arrive(101, kDecode), arrive(102 - kRestartDistance, kDecode)},
            103 - kRestartDistance},
        // Within the bound the old rule holds: a young session's restart waits until its numbers
        // reach ours, at most kRestartDistance packets.
        SequenceCase{
            "restart_within_the_bound_is_late",
            {arrive(5, kDecode), arrive(6, kDecode), arrive(0, kDropped), arrive(7, kDecode)},
            8},
        // Concealed while awaited: the packet is late if it comes, and dropped; the counters
        // follow the order of arrival alone, as if it had been awaited.
        SequenceCase{"nothing_is_awaited_before_the_first_packet", {overdue(false)}, 0},
        SequenceCase{"concealed_then_late_is_dropped_and_counted_in_order",
                     {arrive(5, kDecode), overdue(), arrive(6, {.counted_normal = true}),
                      arrive(6, kDropped), arrive(7, kDecode)},
                     8},
        SequenceCase{"late_second_of_a_concealed_gap_counts_the_first_as_one_repair",
                     {arrive(5, kDecode), overdue(), overdue(), arrive(7, {.counted_fec = 1}),
                      arrive(6, kDropped), arrive(8, kDecode)},
                     9},
        SequenceCase{"late_into_a_concealed_gap_leaves_the_rest_of_it_open",
                     {arrive(5, kDecode), overdue(), overdue(), overdue(),
                      arrive(6, {.counted_normal = true}), arrive(9, closes(0, 0, 2))},
                     10},
        SequenceCase{"concealed_gap_of_two_counts_two_concealed",
                     {arrive(5, kDecode), overdue(), arrive(8, closes(1, 0, 2))},
                     9},
        SequenceCase{"concealed_frames_stop_at_eight",
                     {arrive(5, kDecode), overdue(), overdue(), overdue(), overdue(), overdue(),
                      overdue(), overdue(), overdue(), overdue(false), arrive(30, closes(0, 0, 8))},
                     31},
        SequenceCase{"concealed_across_the_wrap",
                     {arrive(4294967294u, kDecode), overdue(), arrive(0, closes(0, 1, 0))},
                     1},
        SequenceCase{"a_restart_counts_what_was_concealed_in_the_open_gap",
                     {arrive(100, kDecode), overdue(), overdue(),
                      arrive(0, {.decode = true, .counted_concealed = 2})},
                     1}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace talvora
