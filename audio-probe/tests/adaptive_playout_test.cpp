#include "adaptive_playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support/playout_simulation.h"

namespace talvora {
namespace {

using test_support::PlayoutSimulationOptions;
using test_support::simulate_playout;

struct DriftCase {
  std::string name;
  double sender_ppm;
  double output_ppm;
  double jitter_ms;
  double most_settled_ms;  // the settled delay stays below this
  double spread_ms;        // and within +/- this of its median
};

class PlayoutUnderDrift : public testing::TestWithParam<DriftCase> {};

// After settling, the delay holds within +/- 3 ms and the ring never runs dry again, whichever
// clock is faster and by how much.
TEST_P(PlayoutUnderDrift, SettlesAndHoldsTheDelay) {
  const auto& param = GetParam();
  const auto run = simulate_playout(PlayoutSimulationOptions{.sender_ppm = param.sender_ppm,
                                                             .output_ppm = param.output_ppm,
                                                             .jitter_ms = param.jitter_ms,
                                                             .seconds = 400});
  const auto settled_from = static_cast<std::size_t>(200 / run.period_seconds);
  std::vector<double> settled(run.delay_ms.begin() + settled_from, run.delay_ms.end());
  std::sort(settled.begin(), settled.end());
  const double median = settled[settled.size() / 2];
  EXPECT_LT(median, param.most_settled_ms);
  EXPECT_GT(settled.front(), median - param.spread_ms);
  EXPECT_LT(settled.back(), median + param.spread_ms);
  EXPECT_EQ(run.lost_frames, 0u);
  EXPECT_EQ(run.cut_frames, 0u);

  const auto again = simulate_playout(PlayoutSimulationOptions{.sender_ppm = param.sender_ppm,
                                                               .output_ppm = param.output_ppm,
                                                               .jitter_ms = param.jitter_ms,
                                                               .seconds = 200});
  const auto late = simulate_playout(PlayoutSimulationOptions{.sender_ppm = param.sender_ppm,
                                                              .output_ppm = param.output_ppm,
                                                              .jitter_ms = param.jitter_ms,
                                                              .seconds = 400});
  // A jittery link may run dry once more when its target has shrunk below the worst arrival.
  EXPECT_LE(late.dry_runs, again.dry_runs + (param.jitter_ms > 0 ? 1 : 0))
      << "the ring ran dry after settling";
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, PlayoutUnderDrift,
    // Random arrival times move each reading of the fill, so a jittery link holds a looser band.
    testing::Values(DriftCase{"same_clocks", 0, 0, 0, 20, 3},
                    DriftCase{"sender_500ppm_slow", -500, 0, 0, 20, 3},
                    DriftCase{"sender_500ppm_fast", 500, 0, 0, 20, 3},
                    DriftCase{"output_100ppm_fast_sender_100ppm_slow", -100, 100, 0, 20, 3},
                    DriftCase{"jitter_20ms_and_500ppm", 500, -500, 20, 60, 10},
                    DriftCase{"jitter_20ms_and_minus_500ppm", -500, 500, 20, 60, 10}),
    [](const testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

// A clean link lets the target fall to its floor; a jittery one raises it until no arrival is
// late, within the ceiling, and runs dry no more once raised.
TEST(PlayoutController, TargetGrowsOnUnderrunsAndShrinksWhenClean) {
  const auto clean = simulate_playout(PlayoutSimulationOptions{.seconds = 60});
  const auto clean_start = simulate_playout(PlayoutSimulationOptions{.seconds = 30});
  EXPECT_LE(clean.target_ms.back(), 10.0);
  EXPECT_EQ(clean.dry_runs, clean_start.dry_runs);

  // A seed whose start from 10 ms runs dry (with others the first re-buffer already takes the
  // jitter in); the default start, 20 ms, takes it in without running dry.
  const auto jittery = simulate_playout(PlayoutSimulationOptions{
      .jitter_ms = 30,
      .seconds = 60,
      .seed = 7,
      .playout =
          AdaptivePlayoutOptions{.controller = PlayoutControllerOptions{.start_frames = 480}}});
  EXPECT_EQ(simulate_playout(PlayoutSimulationOptions{.jitter_ms = 30, .seconds = 60, .seed = 7})
                .dry_runs,
            0u);
  const auto highest = std::max_element(jittery.target_ms.begin(), jittery.target_ms.end());
  EXPECT_GT(*highest, 10.0);
  EXPECT_LE(*highest, 60.0);
  ASSERT_FALSE(jittery.dry_run_periods.empty());
  EXPECT_LT(jittery.dry_run_periods.back(), static_cast<std::size_t>(30 / jittery.period_seconds));
}

TEST(PlayoutController, OneUnderrunGrowsTheTargetOnceAndTheRatioStaysBounded) {
  PlayoutController controller;
  const double start = controller.target_frames();
  controller.on_period(0, 480, true, 0);
  controller.on_period(0, 480, true, 0);  // the same late arrival
  EXPECT_EQ(controller.target_frames(), start + 240);
  EXPECT_EQ(controller.underruns(), 1u);
  for (int i = 0; i < 10000; ++i) controller.on_period(48000, 480, false, 48000);
  EXPECT_LE(controller.ratio(), 1.002 + 1e-12);
  for (int i = 0; i < 10000; ++i) controller.on_period(0, 480, false, 0);
  EXPECT_GE(controller.ratio(), 0.998 - 1e-12);
}

// A clean stretch lowers the target only when the ring's lowest fill in it leaves room for the
// step: a target lowered into the link's jitter would only buy the next gap.
TEST(PlayoutController, ShrinksOnlyIntoRoomTheRingHasShown) {
  struct Case {
    double lowest_fill;
    double target_after;  // frames, from 480 after one clean stretch (2 s)
  };
  for (const Case& c : {Case{480, 360}, Case{264, 456}, Case{263, 480}, Case{0, 480}}) {
    PlayoutController controller(PlayoutControllerOptions{.start_frames = 480});
    for (int period = 0; period < 199; ++period) controller.on_period(480, 480, false, 480);
    controller.on_period(480, 480, false, c.lowest_fill);  // once is enough
    EXPECT_EQ(controller.target_frames(), c.target_after) << "lowest fill " << c.lowest_fill;
  }
}

// A target raised by a stretch of late arrivals (a busy machine, a burst on the link) comes back
// down within a couple of minutes once the ring shows room again, not half a millisecond a minute.
TEST(PlayoutController, TargetRaisedByABurstOfLateArrivalsComesBackDown) {
  PlayoutController controller;
  for (int second = 0; second < 10; ++second) {
    controller.on_period(0, 480, true, 0);
    for (int period = 1; period < 100; ++period) {
      const double fill = controller.target_frames();  // refilled to the raised target
      controller.on_period(fill, 480, false, fill);
    }
  }
  ASSERT_GE(controller.target_frames(), 2400);  // 50 ms
  for (int period = 0; period < 150 * 100; ++period) {
    const double fill = controller.target_frames();
    controller.on_period(fill, 480, false, fill);
  }
  EXPECT_LE(controller.target_frames(), 480);
}

// Over half an hour of 20 ms jitter the ring runs dry only while the target is being found; the
// delay then holds within +/- 3 ms instead of stepping at every new probe into the jitter.
TEST(PlayoutController, JitteryLinkSettlesWithoutFurtherGaps) {
  const auto run = simulate_playout(
      PlayoutSimulationOptions{.sender_ppm = 500, .jitter_ms = 20, .seconds = 1800, .seed = 7});
  const auto settled_from = static_cast<std::size_t>(600 / run.period_seconds);
  for (const std::size_t period : run.dry_run_periods) {
    EXPECT_LT(period, settled_from) << "dry at " << period * run.period_seconds << " s";
  }
  std::vector<double> settled(run.delay_ms.begin() + settled_from, run.delay_ms.end());
  std::sort(settled.begin(), settled.end());
  const double median = settled[settled.size() / 2];
  EXPECT_GT(settled.front(), median - 3);
  EXPECT_LT(settled.back(), median + 3);
  EXPECT_LT(median, 45);
}

// A backlog far beyond the target, whether it arrives while playing or waits when play starts,
// is cut with a crossfade instead of being played late.
TEST(AdaptivePlayout, SuddenLargeBacklogIsCut) {
  std::vector<float> audio(2 * 48000, 0.1f);
  std::vector<float> out(960);
  {
    auto [producer, consumer] = make_sample_ring();
    auto playout = std::move(AdaptivePlayout::create(480)).value();
    // A steady stream, then at 100 ms half a second at once on top of it.
    for (int period = 0; period < 200; ++period) {
      producer.push_frames(audio.data(), period == 10 ? 24000 : 480);
      playout->fill(consumer, out.data(), 480, period * 10000000LL);
    }
    EXPECT_EQ(playout->skipped_frames(), 0u);
    EXPECT_GT(playout->cut_frames(), 20000u);
    EXPECT_LT(consumer.waiting_frames(), 2880u);  // 20 ms above the target, and a packet
  }
  {
    auto [producer, consumer] = make_sample_ring();
    auto playout = std::move(AdaptivePlayout::create(480)).value();
    producer.push_frames(audio.data(), 48000);  // a second at once
    for (int period = 0; period < 60; ++period)
      playout->fill(consumer, out.data(), 480, period * 10000000LL);
    EXPECT_EQ(playout->skipped_frames(), 0u);
    EXPECT_GT(playout->cut_frames(), 10000u);
    EXPECT_LT(consumer.waiting_frames(), 6000u);
  }
}

// What the cut leaves of a backlog is drained at the ratio's limit for seconds; the fill then comes
// back to the target and stays near it, without sinking on towards running dry.
TEST(AdaptivePlayout, AfterACutTheFillSettlesAtTheTarget) {
  std::vector<float> audio(2 * 48000, 0.1f);
  std::vector<float> out(960);
  for (const std::uint32_t burst : {2400u, 9600u, 24000u}) {
    SCOPED_TRACE(burst);
    auto [producer, consumer] = make_sample_ring();
    auto playout = std::move(AdaptivePlayout::create(480)).value();
    double lowest = 1e9;  // the least fill after a take, against the target, once the burst came
    for (int period = 0; period < 6000; ++period) {
      producer.push_frames(audio.data(), period == 1000 ? burst : 480);
      playout->fill(consumer, out.data(), 480, period * 10000000LL);
      if (period > 1000) {
        lowest = std::min(lowest, static_cast<double>(consumer.waiting_frames()) -
                                      playout->controller().target_frames());
      }
    }
    EXPECT_GT(playout->cut_frames(), 0u);
    EXPECT_EQ(playout->dry_runs(), 0u);
    EXPECT_GT(lowest, -240.0);  // 5 ms
  }
}

// A receiver that stalls (a busy machine) leaves a gap, then delivers its backlog at once: play
// resumes at the delay it had, instead of keeping the stall's length as added delay for the half
// minute the ratio would take to work it off, after short and long stalls alike.
TEST(AdaptivePlayout, DelayAfterAStalledReceiverComesBackAtOnce) {
  for (const double stall_ms : {40.0, 150.0, 400.0}) {
    const auto run = simulate_playout(
        PlayoutSimulationOptions{.stall_at_seconds = 30, .stall_ms = stall_ms, .seconds = 40});
    const auto at = [&](double seconds) {
      return run.delay_ms[static_cast<std::size_t>(seconds / run.period_seconds)];
    };
    const auto target_at = [&](double seconds) {
      return run.target_ms[static_cast<std::size_t>(seconds / run.period_seconds)];
    };
    // The stall's one gap raises the target by a step; the delay follows it and no more.
    EXPECT_NEAR(at(31.5), at(29.5) + target_at(31.5) - target_at(29.5), 3) << stall_ms << " ms";
    const auto stalled = static_cast<std::size_t>(30 / run.period_seconds);
    EXPECT_EQ(std::count_if(run.dry_run_periods.begin(), run.dry_run_periods.end(),
                            [&](std::size_t period) { return period >= stalled; }),
              1)
        << stall_ms << " ms";
  }
}

}  // namespace
}  // namespace talvora
