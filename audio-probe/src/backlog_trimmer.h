// Keeps the partner's audio from falling ever further behind on the render side.
//
// The render thread plays whatever the ring holds and fills any gap with silence. A burst that
// arrives after such a gap (a stalled machine, a late network path), or a sending capture clock
// that runs a little faster than our output clock, leaves frames in the ring that every later
// frame then waits behind, for the rest of the session: over a two-hour set a clock difference of
// 50 ppm alone adds a third of a second. The trimmer watches how many frames stay in the ring
// after each fill. When the ring never held fewer than a cushion plus some spare frames through a
// whole window, the spare frames were never needed to bridge a late arrival: it drops them, a
// bounded number per fill, crossfading across the cut so that it does not click. The cushion
// stays, so arrivals that are a little late still find audio waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "sample_ring.h"

namespace talvora {

struct BacklogTrimmerOptions {
  std::uint32_t window_fills = 1000;      // fills per window: 10 s at 10 ms periods
  std::uint32_t cushion_frames = 240;     // never trimmed away (5 ms)
  std::uint32_t least_trim_frames = 120;  // fewer spare frames are left alone (2.5 ms)
  std::uint32_t most_cut_frames = 960;    // frames dropped in one fill at most (20 ms)
  std::uint32_t crossfade_frames = 240;   // length of the crossfade over a cut (5 ms)
};

class BacklogTrimmer {
 public:
  // `most_fill_frames`: the largest fill that will be asked for (the endpoint buffer's size).
  // Allocates here, never in fill().
  explicit BacklogTrimmer(std::uint32_t most_fill_frames, BacklogTrimmerOptions options = {});

  // Fills `frames` interleaved stereo frames from the ring, silence where it runs dry, dropping
  // frames when a window found them unused. Returns how many frames were silence.
  std::uint32_t fill(SampleRingConsumer& ring, float* out, std::uint32_t frames);

  // Frames dropped so far.
  std::uint64_t trimmed_frames() const { return trimmed_; }
  // Moves the cushion, for a caller whose idea of the fill it needs changes as it plays.
  void set_cushion_frames(std::uint32_t frames) { options_.cushion_frames = frames; }

 private:
  void cut_and_crossfade(SampleRingConsumer& ring, float* out, std::uint32_t frames,
                         std::uint32_t cut);
  void observe(std::uint64_t left_in_ring);

  BacklogTrimmerOptions options_;
  std::vector<float> scratch_;  // room for the largest fill plus the largest cut
  std::uint32_t fills_in_window_ = 0;
  std::uint64_t window_least_ = UINT64_MAX;
  std::uint64_t pending_ = 0;  // frames the last window found unused, still to drop
  std::uint64_t trimmed_ = 0;
};

}  // namespace talvora
