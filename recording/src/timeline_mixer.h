// Lays the blocks of two sources (this DJ's captured audio and the partner's audio as it was
// played) on one timeline of frames at 48 kHz from the recording's start, sums them, and hands
// out the frames that no block can reach any more.
//
// A block's place comes from its time stamp, but a source's blocks follow each other without a
// gap as long as the stamps agree within 10 ms: stamps jitter with thread wake-ups, and placing
// every block by its own stamp would leave clicks at the joins. A larger difference (a stall, a
// device restart, the partner reconnecting) moves the source to where its stamp says.
#pragma once

#include <cstdint>
#include <vector>

#include "block_ring.h"

namespace talvora::recording {

enum class Source : std::uint8_t { own = 0, partner = 1 };

struct TimelineMixerOptions {
  double rate = 48000;
  std::uint32_t reanchor_frames = 480;     // stamps further off than this move the source
  std::uint32_t most_waiting_blocks = 16;  // blocks kept back to find where a source sits
  std::uint32_t capacity_frames = 192000;  // 4 s: how far ahead of the output blocks may land
};

class TimelineMixer {
 public:
  TimelineMixer(std::int64_t origin_ns, TimelineMixerOptions options = {});

  // A source's first blocks, and its blocks after a jump, wait until the next take_until() or
  // settle(): their stamps are only ever late (a thread wakes late, never early), so the earliest
  // of them, not the first alone, says where the source sits.
  void add(Source source, const AudioBlock& block);
  // Places the blocks still waiting for their place.
  void settle();

  // Moves the finished frames before `frame` (at most `most_frames`) into `out` (interleaved
  // stereo, cleared first); returns how many.
  std::uint32_t take_until(std::int64_t frame, float* out, std::uint32_t most_frames);

  // The frame at `at_ns` on the timeline.
  std::int64_t frame_at(std::int64_t at_ns) const;
  // The end of the furthest block added so far (waiting blocks are placed first).
  std::int64_t end_frame() {
    settle();
    return end_;
  }
  std::int64_t taken_frames() const { return taken_; }
  // Frames of blocks that came after their place had been handed out, or too far ahead.
  std::uint64_t late_frames() const { return late_; }
  std::uint64_t reanchors() const { return reanchors_; }

 private:
  struct Track {
    bool anchored = false;
    std::int64_t next = 0;
    std::vector<AudioBlock> waiting;  // not placed yet, back to back
    std::int64_t waiting_frames = 0;
    std::int64_t waiting_start = 0;  // where the earliest stamp so far puts the first of them
  };

  void place(Track& track, const AudioBlock& block);
  void settle(Track& track);

  std::int64_t origin_ns_;
  TimelineMixerOptions options_;
  std::vector<float> sum_;  // circular, 2 samples a frame
  Track tracks_[2];
  std::int64_t taken_ = 0;
  std::int64_t end_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t reanchors_ = 0;
};

}  // namespace talvora::recording
