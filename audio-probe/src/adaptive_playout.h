// The render side's playout: takes the partner's audio out of the sample ring through a
// variable-ratio resampler (PolyphaseResampler) whose ratio the PlayoutController sets once per
// period, so the ring's fill stays near a target under clock drift and jitter without audible
// steps.
//
// When the ring runs dry it plays silence until the fill is back at the (raised) target, rather
// than starting again on the first frame that arrives and running dry once more; audio that piled
// up meanwhile (a stalled receiver delivering its backlog at once) is skipped as play resumes, so
// the silence does not stay on as added delay. A backlog that builds while playing (a burst) is
// left to BacklogTrimmer, which cuts what stays 20 ms above the target for half a second with a
// crossfade: a ratio limited to 0.2 % would take half a minute over 60 ms.
//
// create() allocates everything; fill() allocates nothing and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "backlog_trimmer.h"
#include "playout_controller.h"
#include "polyphase_resampler.h"
#include "result.h"
#include "sample_ring.h"

namespace talvora {

// What the playout has done so far, published by the render thread once per period for whoever
// watches (benchmarks, diagnostics).
struct PlayoutFigures {
  std::atomic<double> target_frames{0};
  std::atomic<std::uint64_t> dry_runs{0};
  std::atomic<std::uint64_t> cut_frames{0};
  std::atomic<std::uint64_t> skipped_frames{0};
  // Frames concealed in all, and those that stood in for a packet that came too late.
  std::atomic<std::uint64_t> concealed_frames{0};
  std::atomic<std::uint64_t> stand_ins{0};
  // The endpoint buffer the render thread plays into; 0 until it plays.
  std::atomic<std::uint32_t> buffer_frames{0};
};

struct AdaptivePlayoutOptions {
  PlayoutControllerOptions controller;
  std::uint32_t chunk_frames = 128;  // frames handed to the resampler at a time (2.7 ms)
};

class AdaptivePlayout {
 public:
  // `most_fill_frames`: the largest fill that will be asked for. Fails with "resampler options".
  static Result<std::unique_ptr<AdaptivePlayout>> create(std::uint32_t most_fill_frames,
                                                         AdaptivePlayoutOptions options = {});
  AdaptivePlayout(const AdaptivePlayout&) = delete;
  AdaptivePlayout& operator=(const AdaptivePlayout&) = delete;

  // Fills `frames` interleaved stereo frames from the ring at `now_ns` (the steady clock the
  // producer marks its arrivals with).
  void fill(SampleRingConsumer& ring, float* out, std::uint32_t frames, std::int64_t now_ns);

  const PlayoutController& controller() const { return controller_; }
  // Frames dropped by the emergency cut so far.
  std::uint64_t cut_frames() const { return trimmer_.trimmed_frames(); }
  // Frames skipped as play resumed after running dry (late audio, never heard as a cut).
  std::uint64_t skipped_frames() const { return skipped_frames_; }
  // Times the ring ran dry while playing (each starts a silence).
  std::uint64_t dry_runs() const { return dry_runs_; }

 private:
  AdaptivePlayout(std::unique_ptr<PolyphaseResampler> resampler, AdaptivePlayoutOptions options);
  static std::size_t supply(void* self, const float** data);
  std::size_t supply_chunk(const float** data);
  void skip_backlog(SampleRingConsumer& ring, std::uint32_t period_frames, std::int64_t now_ns);
  double undue_frames(SampleRingConsumer& ring, std::int64_t now_ns) const;
  // The fill at which a silent playout starts playing again: the target and a chunk to take.
  double resume_frames() const { return controller_.target_frames() + options_.chunk_frames; }

  std::unique_ptr<PolyphaseResampler> resampler_;
  AdaptivePlayoutOptions options_;
  PlayoutController controller_;
  BacklogTrimmer trimmer_;
  std::vector<float> chunk_;
  SampleRingConsumer* ring_ = nullptr;  // the ring of the running fill()
  bool rebuffering_ = true;             // silent until the fill reaches the target
  bool underran_ = false;               // the ring ran dry during the running fill()
  double lowest_fill_ = 0;              // the least the ring held when a chunk was taken
  std::uint64_t dry_runs_ = 0;
  std::uint64_t skipped_frames_ = 0;
  std::uint64_t stand_ins_seen_ = 0;  // the ring's stand-ins already answered with a raise
};

}  // namespace talvora
