#include "playout_controller.h"

#include <algorithm>
#include <cmath>

namespace talvora {

PlayoutController::PlayoutController(PlayoutControllerOptions options)
    : options_(options), target_(options.start_frames), clean_needed_(options.clean_seconds) {}

void PlayoutController::reset_fill(double fill_frames) {
  smoothed_ = fill_frames;
}

double PlayoutController::on_period(double fill_frames, std::uint32_t period_frames, bool underran,
                                    double lowest_fill_frames) {
  const double seconds = period_frames / options_.rate;
  since_underrun_ += seconds;
  if (underran) {
    if (since_underrun_ >= options_.underrun_hold_seconds) {
      ++underruns_;
      target_ = std::min(options_.ceiling_frames, target_ + options_.grow_frames);
      clean_needed_ = std::min(options_.longest_clean_seconds, 2 * clean_needed_);
    }
    since_underrun_ = 0;
    clean_ = 0;
    lowest_fill_ = 1e18;
  } else {
    lowest_fill_ = std::min(lowest_fill_, lowest_fill_frames);
    if ((clean_ += seconds) >= clean_needed_) {
      // Half of the room the ring has shown: a target raised by a moment's load comes back
      // within a few stretches, and each step keeps half of the margin it measured. A fill still
      // above the target (the loop has not drained it yet) will come down by that much before
      // any step counts, so that part is no room.
      const double above_target = std::max(0.0, smoothed_ - target_);
      const double room = lowest_fill_ - above_target - options_.least_headroom_frames;
      if (room >= options_.shrink_frames) {
        const double step = std::max(options_.shrink_frames, room / 2);
        target_ = std::max(options_.floor_frames, target_ - step);
      }
      // A whole stretch with two steps' worth of room (more than the last step up explains):
      // whatever ran the ring dry has passed, so the stretches shorten again as they lengthened.
      if (room >= 2 * options_.grow_frames) {
        clean_needed_ = std::max(options_.clean_seconds, clean_needed_ / 2);
      }
      clean_ = 0;
      lowest_fill_ = 1e18;
    }
  }

  if (smoothed_ < 0) smoothed_ = fill_frames;
  smoothed_ += (fill_frames - smoothed_) * std::min(1.0, seconds / options_.smoothing_seconds);

  // Proportional: an error of e frames is worked off in about settle_seconds. Integral: follows
  // the clocks' difference; clamped so that it cannot wind up beyond the correction allowed. It
  // holds while the ratio is at its limit in the error's direction: a backlog left after a cut
  // keeps the ratio there for seconds, and an integral grown meanwhile would drain the ring below
  // its target once the backlog is gone, and on to running dry.
  const double error = (smoothed_ - target_) / options_.rate;  // seconds of audio
  const double proportional = error / options_.settle_seconds;
  const bool at_limit = std::abs(proportional + integral_) >= options_.most_correction &&
                        (proportional > 0) == (proportional + integral_ > 0);
  if (!at_limit) integral_ += proportional * seconds / options_.integral_seconds;
  integral_ = std::clamp(integral_, -options_.most_correction, options_.most_correction);
  ratio_ = 1.0 + std::clamp(proportional + integral_, -options_.most_correction,
                            options_.most_correction);
  return ratio_;
}

}  // namespace talvora
