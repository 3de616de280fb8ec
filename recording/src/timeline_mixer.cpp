/*
 * Sums two sources into a circular buffer of frames and hands them out in order. add() places a
 * block right behind its predecessor or keeps it waiting until settle() has fixed where its run
 * starts. take_until() settles first, then copies frames out and advances taken_, the start of the
 * window that blocks may still land in. There is no locking, so all calls must come from one
 * thread at a time.
 */
#include "timeline_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace talvora::recording {

TimelineMixer::TimelineMixer(std::int64_t origin_ns, TimelineMixerOptions options)
    : origin_ns_(origin_ns),
      options_(options),
      sum_(2 * std::size_t{options.capacity_frames}, 0.0f) {
  for (Track& track : tracks_) track.waiting.reserve(options_.most_waiting_blocks);
}

std::int64_t TimelineMixer::frame_at(std::int64_t at_ns) const {
  return static_cast<std::int64_t>(
      std::llround(static_cast<double>(at_ns - origin_ns_) * options_.rate * 1e-9));
}

void TimelineMixer::add(Source source, const AudioBlock& block) {
  Track& track = tracks_[static_cast<int>(source)];
  const std::int64_t stamped = frame_at(block.at_ns);
  const auto joins = [&](std::int64_t next) {
    return std::llabs(stamped - next) <= options_.reanchor_frames;
  };
  if (track.anchored) {
    // With next at 48000, a stamp of 48300 is within 480 and the block goes to 48000; one of 48600
    // starts a new run.
    if (joins(track.next)) return place(track, block);
    ++reanchors_;
    track.anchored = false;
  }
  // A block that does not follow the waiting run, or finds it full, settles that run first. The
  // second add() then finds nothing waiting, so it recurses no further.
  if (!track.waiting.empty() && (!joins(track.waiting_start + track.waiting_frames) ||
                                 track.waiting.size() == options_.most_waiting_blocks)) {
    settle(track);
    return add(source, block);
  }
  // Each stamp, less the frames waiting before it, is a guess at the run's start. Blocks of 480
  // frames stamped 1000 and 1400 give 1000 and 920, and the smaller wins.
  const std::int64_t start = stamped - track.waiting_frames;
  track.waiting_start = track.waiting.empty() ? start : std::min(track.waiting_start, start);
  track.waiting.push_back(block);
  track.waiting_frames += block.frames;
}

void TimelineMixer::settle() {
  for (Track& track : tracks_) settle(track);
}

void TimelineMixer::settle(Track& track) {
  if (track.waiting.empty()) return;
  track.anchored = true;
  track.next = track.waiting_start;
  for (const AudioBlock& block : track.waiting) place(track, block);
  track.waiting.clear();
  track.waiting_frames = 0;
}

void TimelineMixer::place(Track& track, const AudioBlock& block) {
  const std::int64_t start = track.next;
  // Advances by the whole block even if frames are skipped below, so the next block keeps its
  // place.
  track.next += block.frames;
  end_ = std::max(end_, track.next);

  const std::int64_t capacity = options_.capacity_frames;
  for (std::uint32_t i = 0; i < block.frames; ++i) {
    const std::int64_t frame = start + i;
    if (frame < 0) continue;  // captured before the recording began
    // Outside this window a slot belongs to another frame: with a capacity of 192000, frames 5 and
    // 192005 share one.
    if (frame < taken_ || frame >= taken_ + capacity) {
      ++late_;
      continue;
    }
    const std::size_t slot = 2 * static_cast<std::size_t>(frame % capacity);
    sum_[slot] += block.samples[2 * i];
    sum_[slot + 1] += block.samples[2 * i + 1];
  }
}

std::uint32_t TimelineMixer::take_until(std::int64_t frame, float* out, std::uint32_t most_frames) {
  settle();
  const std::int64_t capacity = options_.capacity_frames;
  const auto count = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(frame - taken_, 0, std::min<std::int64_t>(most_frames, capacity)));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t slot = 2 * static_cast<std::size_t>((taken_ + i) % capacity);
    out[2 * i] = sum_[slot];
    out[2 * i + 1] = sum_[slot + 1];
    // Cleared because the slot next serves the frame one capacity later, which is added onto what
    // is there.
    sum_[slot] = sum_[slot + 1] = 0.0f;
  }
  taken_ += count;
  return count;
}

}  // namespace talvora::recording
