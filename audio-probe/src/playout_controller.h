// Decides how fast the render side consumes the partner's audio, so that the ring's fill stays
// near a target however the partner's capture clock and our output clock differ.
//
// Once per render period it is told the ring's fill just after the period was taken (the low
// point of the fill, which is what protects against running dry). The fill is smoothed over a few
// seconds and a PI loop turns the distance from the target into a consumption ratio (input frames
// per output frame) for the resampler; the integral settles on the clocks' difference, so drift
// costs neither delay nor gaps. The target itself adapts: each underrun (a late arrival) raises it
// at once, a clean stretch lowers it by half the room the ring's lowest fill over that stretch
// left, within bounds. Lowering the target into the link's jitter to find it again would cost an
// audible gap and a step of delay every few minutes.
#pragma once

#include <cstdint>

namespace talvora {

struct PlayoutControllerOptions {
  double floor_frames = 240;     // 5 ms: the least fill aimed at
  double ceiling_frames = 2880;  // 60 ms: the most
  // 20 ms until the link and the device have shown how they behave: a start at the floor would
  // find a real device's needs by running dry; clean stretches bring it down instead.
  double start_frames = 960;
  double grow_frames = 240;            // added per underrun
  double underrun_hold_seconds = 0.2;  // underruns within this of the last one count once
  double shrink_frames = 24;           // the least step down after a clean stretch (0.5 ms)
  double least_headroom_frames = 240;  // the lowest fill must keep this after a shrink (5 ms)
  double clean_seconds = 2.0;          // a stretch without underruns, doubled after each one
                                       // and halved after one that showed plenty of room
  double longest_clean_seconds = 64.0;
  double smoothing_seconds = 2.0;  // time constant of the fill's smoothing
  double settle_seconds = 8.0;     // time constant of the proportional path
  double integral_seconds = 40.0;  // integral time
  double most_correction = 0.002;  // the ratio stays within 1 +/- this (3.5 cents at most)
  double rate = 48000;             // output frames per second
};

class PlayoutController {
 public:
  explicit PlayoutController(PlayoutControllerOptions options = {});

  // One render period of `period_frames` output frames ended with `fill_frames` waiting in the
  // ring; `underran` when the ring ran dry in it; `lowest_fill_frames` is the least the ring held
  // whenever audio was taken from it in the period. Returns the consumption ratio for the next one.
  double on_period(double fill_frames, std::uint32_t period_frames, bool underran,
                   double lowest_fill_frames);

  // Starts over from the smoothed fill `fill_frames` (after a re-buffer or a cut).
  void reset_fill(double fill_frames);

  double ratio() const { return ratio_; }
  double target_frames() const { return target_; }
  double smoothed_fill_frames() const { return smoothed_; }
  std::uint64_t underruns() const { return underruns_; }

 private:
  PlayoutControllerOptions options_;
  double target_;
  double smoothed_ = -1;  // none yet
  double integral_ = 0;   // the ratio's steady part, minus 1
  double ratio_ = 1;
  double since_underrun_ = 1e9;  // seconds
  double clean_ = 0;             // seconds without an underrun, towards the next shrink
  double clean_needed_;          // a link that has shown jitter earns its shrinks slowly
  double lowest_fill_ = 1e18;    // the ring's lowest fill in the running clean stretch
  std::uint64_t underruns_ = 0;
};

}  // namespace talvora
