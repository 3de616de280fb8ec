#include "adaptive_playout.h"

#include <algorithm>
#include <cstring>

#include "steady_time.h"

namespace talvora {

namespace {

// Kept above the target by the emergency cut: well beyond what the controller's own corrections
// and a lowered target leave above it.
constexpr double kCutCushionAboveTarget = 960;  // 20 ms

// Emergency cut only: a backlog beyond the target plus 20 ms (and 10 ms more before a cut is worth
// it) that stayed unused for half a second.
BacklogTrimmerOptions emergency_cut(const AdaptivePlayoutOptions& options) {
  BacklogTrimmerOptions cut;
  const double period_seconds = options.chunk_frames / options.controller.rate;
  cut.window_fills = static_cast<std::uint32_t>(0.5 / period_seconds);
  cut.cushion_frames =
      static_cast<std::uint32_t>(options.controller.start_frames + kCutCushionAboveTarget);
  cut.least_trim_frames = 480;
  cut.most_cut_frames = 960;
  cut.crossfade_frames = options.chunk_frames;
  return cut;
}

}  // namespace

Result<std::unique_ptr<AdaptivePlayout>> AdaptivePlayout::create(std::uint32_t most_fill_frames,
                                                                 AdaptivePlayoutOptions options) {
  (void)most_fill_frames;  // the resampler produces any count; only the chunk is buffered here
  // 32 taps: 16 frames (a third of a millisecond) looked ahead, below -90 dB THD+N for a tone
  // under the controller's ratios, a small share of the render thread's period.
  auto resampler = PolyphaseResampler::create(
      PolyphaseResamplerOptions{.most_chunk_frames = options.chunk_frames});
  if (!resampler) return resampler.error();
  return std::unique_ptr<AdaptivePlayout>(
      new AdaptivePlayout(std::move(resampler).value(), options));
}

AdaptivePlayout::AdaptivePlayout(std::unique_ptr<PolyphaseResampler> resampler,
                                 AdaptivePlayoutOptions options)
    : resampler_(std::move(resampler)),
      options_(options),
      controller_(options.controller),
      trimmer_(options.chunk_frames, emergency_cut(options)),
      chunk_(2 * std::size_t{options.chunk_frames}, 0.0f) {}

std::size_t AdaptivePlayout::supply(void* self, const float** data) {
  return static_cast<AdaptivePlayout*>(self)->supply_chunk(data);
}

std::size_t AdaptivePlayout::supply_chunk(const float** data) {
  *data = chunk_.data();
  const std::uint32_t frames = options_.chunk_frames;
  if (rebuffering_) {
    if (static_cast<double>(ring_->waiting_frames()) < resume_frames()) {
      std::memset(chunk_.data(), 0, chunk_.size() * sizeof(float));
      return frames;
    }
    rebuffering_ = false;
  }
  // A ring short of a whole chunk gives what it has; only an empty one is a dry run.
  const std::size_t held = ring_->waiting_frames();
  lowest_fill_ = std::min(lowest_fill_, static_cast<double>(held));
  const auto waiting = static_cast<std::uint32_t>(std::min<std::size_t>(held, frames));
  if (waiting == 0) {
    std::memset(chunk_.data(), 0, chunk_.size() * sizeof(float));
    underran_ = true;
    rebuffering_ = true;
    ++dry_runs_;
    return frames;
  }
  return waiting - trimmer_.fill(*ring_, chunk_.data(), waiting);
}

// Audio arrives in bursts (a packet every 10 ms) but leaves steadily: read right after a burst
// the ring looks a burst fuller than just before the next one. Counting the latest burst only as
// far as its time has passed turns the staircase into a steady flow, so that the slowly walking
// phase between the two clocks does not show up as a change of fill.
double AdaptivePlayout::undue_frames(SampleRingConsumer& ring, std::int64_t now_ns) const {
  const double burst = ring.arrival_frames();
  const double since_burst = std::max(
      0.0, static_cast<double>(now_ns - ring.arrival_ns()) * 1e-9 * options_.controller.rate);
  return burst - std::min(burst, since_burst);
}

// What arrived beyond the target while silent is as late as the silence was long: played on, it
// would keep that delay for as long as the ratio takes to work it off. Skipped as play resumes,
// right after the gap the listener has just heard, it costs nothing more. Kept: the target, this
// period's frames and the part of the latest burst not yet due, which is where a steady flow
// would have left the ring.
void AdaptivePlayout::skip_backlog(SampleRingConsumer& ring, std::uint32_t period_frames,
                                   std::int64_t now_ns) {
  const double held = static_cast<double>(ring.waiting_frames());
  if (held < resume_frames()) return;  // not resuming yet
  const double keep = controller_.target_frames() + period_frames + undue_frames(ring, now_ns);
  auto excess = static_cast<std::size_t>(std::max(0.0, held - keep));
  while (excess > 0) {
    const std::size_t taken =
        ring.pop_frames(chunk_.data(), std::min<std::size_t>(excess, options_.chunk_frames));
    if (taken == 0) break;
    excess -= taken;
    skipped_frames_ += taken;
  }
}

void AdaptivePlayout::fill(SampleRingConsumer& ring, float* out, std::uint32_t frames,
                           std::int64_t now_ns) {
  ring_ = &ring;
  // The endpoint asks again once these frames have played.
  ring.mark_next_take(now_ns + frames_to_ns(frames));
  const bool was_rebuffering = rebuffering_;
  // Only after running dry: what waits when play first starts is the partner's opening audio.
  if (rebuffering_ && dry_runs_ > 0) skip_backlog(ring, frames, now_ns);
  lowest_fill_ = static_cast<double>(ring.capacity());
  const std::size_t done =
      resampler_->read(out, frames, controller_.ratio(), &AdaptivePlayout::supply, this);
  std::memset(out + 2 * done, 0, (frames - done) * 2 * sizeof(float));
  ring_ = nullptr;

  // A packet concealed because it came too late to wait for is an underrun the listener did not
  // hear as a gap: the target grows for it all the same, so late packets find room to wait.
  if (const std::uint64_t stand_ins = ring.stand_ins(); stand_ins != stand_ins_seen_) {
    stand_ins_seen_ = stand_ins;
    underran_ = true;
  }
  const double fill =
      std::max(0.0, static_cast<double>(ring.waiting_frames()) - undue_frames(ring, now_ns));
  if (rebuffering_ || was_rebuffering) {
    // Waiting for the target: the fill says nothing about the rate, so the loop holds still.
    controller_.on_period(controller_.target_frames(), frames, underran_,
                          controller_.target_frames());
    controller_.reset_fill(rebuffering_ ? controller_.target_frames() : fill);
  } else {
    controller_.on_period(fill, frames, underran_, lowest_fill_);
  }
  underran_ = false;
  ring.mark_wanted(static_cast<std::uint32_t>(controller_.target_frames()) + frames);
  trimmer_.set_cushion_frames(
      static_cast<std::uint32_t>(controller_.target_frames() + kCutCushionAboveTarget));
}

}  // namespace talvora
