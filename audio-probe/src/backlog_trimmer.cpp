/*
 * Fills the output from the ring and shortens a standing backlog by playing from a later point.
 * Each fill first spends what the last finished window left in pending_, then reports the frames
 * still in the ring to observe(). When the window closes, observe() sets pending_ anew, so one
 * window's evidence drives the cuts of the next.
 */
#include "backlog_trimmer.h"

#include <algorithm>
#include <cstring>

namespace talvora {

BacklogTrimmer::BacklogTrimmer(std::uint32_t most_fill_frames, BacklogTrimmerOptions options)
    : options_(options),
      scratch_(2 * (std::size_t{most_fill_frames} + options.most_cut_frames), 0.0f) {}

std::uint32_t BacklogTrimmer::fill(SampleRingConsumer& ring, float* out, std::uint32_t frames) {
  // Recovers the constructor's most_fill_frames from the scratch size, so that a fill plus the
  // largest cut always fits in scratch_.
  const std::size_t most_fill = scratch_.size() / 2 - options_.most_cut_frames;
  frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames, most_fill));
  std::uint32_t cut = 0;
  std::uint32_t silent = 0;
  if (pending_ > 0) {
    const std::size_t waiting = ring.waiting_frames();
    if (waiting > frames) {
      // Only frames beyond this fill can go. With 1500 pending, 2000 waiting and a fill of 480,
      // the limits are 1500, 1520 and 960: 960 are cut now and 540 stay pending.
      cut = static_cast<std::uint32_t>(
          std::min<std::uint64_t>({pending_, waiting - frames, options_.most_cut_frames}));
    }
  }
  if (cut > 0) {
    cut_and_crossfade(ring, out, frames, cut);
    pending_ -= cut;
    trimmed_ += cut;
  } else {
    const std::size_t taken = ring.pop_frames(out, frames);
    silent = frames - static_cast<std::uint32_t>(taken);
    std::memset(out + 2 * taken, 0, std::size_t{silent} * 2 * sizeof(float));
  }
  observe(ring.waiting_frames());
  return silent;
}

// The ring holds at least frames + cut frames x[0..]. Plays x[cut .. cut + frames), fading in
// from x[0 ..] over the crossfade so that the jump is smooth.
void BacklogTrimmer::cut_and_crossfade(SampleRingConsumer& ring, float* out, std::uint32_t frames,
                                       std::uint32_t cut) {
  float* source = scratch_.data();
  const std::size_t taken = ring.pop_frames(source, std::size_t{frames} + cut);
  std::memset(source + 2 * taken, 0, (std::size_t{frames} + cut - taken) * 2 * sizeof(float));
  const std::uint32_t fade = std::min(options_.crossfade_frames, frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float* later = source + 2 * (std::size_t{i} + cut);
    if (i < fade) {
      // With a fade of 240 the weight runs from 1/241 to 240/241, so no frame of the fade repeats
      // a pure source.
      const float weight = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
      const float* earlier = source + 2 * std::size_t{i};
      out[2 * i] = earlier[0] + weight * (later[0] - earlier[0]);
      out[2 * i + 1] = earlier[1] + weight * (later[1] - earlier[1]);
    } else {
      out[2 * i] = later[0];
      out[2 * i + 1] = later[1];
    }
  }
}

void BacklogTrimmer::observe(std::uint64_t left_in_ring) {
  window_least_ = std::min(window_least_, left_in_ring);
  if (++fills_in_window_ < options_.window_fills) return;
  // Each window's finding replaces the last one's, so that a cut never outlives the evidence.
  const std::uint64_t spare_from =
      std::uint64_t{options_.cushion_frames} + options_.least_trim_frames;
  // With the default options a least fill of 400 reaches the threshold of 360 and leaves 160 to
  // drop, while 359 leaves none.
  pending_ = window_least_ >= spare_from ? window_least_ - options_.cushion_frames : 0;
  fills_in_window_ = 0;
  window_least_ = UINT64_MAX;
}

}  // namespace talvora
