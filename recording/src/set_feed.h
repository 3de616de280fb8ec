// The hand-off from the audio threads to one consumer of the set (the recorder, the broadcast):
// a lock-free ring per source that offer() copies each block into, or, when the consumer has
// fallen behind, drops it whole and counts it. The audio threads never wait, allocate or lock;
// the consumer's own thread drains the rings onto its TimelineMixer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_tap.h"
#include "block_ring.h"
#include "timeline_mixer.h"

namespace talvora::recording {

class SetFeed {
 public:
  SetFeed(std::uint32_t ring_slots, double rate);
  SetFeed(const SetFeed&) = delete;
  SetFeed& operator=(const SetFeed&) = delete;

  // From an audio thread: `frames` interleaved stereo frames (null: silence) whose first frame
  // was captured, or sounds, at `at_ns`. Does nothing unless open.
  void offer(Source source, const float* interleaved, std::uint32_t frames, std::int64_t at_ns);
  // The same, as a tap an audio thread holds; it keeps `owner` (which holds this feed) alive.
  static std::shared_ptr<AudioTap> tap(std::shared_ptr<void> owner, SetFeed& feed, Source source);

  // Consumer: drops what is waiting (offered before this start) and takes blocks from here on.
  void open();
  void close() { accepting_.store(false, std::memory_order_release); }
  bool is_open() const { return accepting_.load(std::memory_order_acquire); }
  // Moves every waiting block onto `mixer`.
  void drain(TimelineMixer& mixer);
  std::uint64_t dropped_blocks() const {
    return rings_[0].dropped_blocks() + rings_[1].dropped_blocks();
  }

 private:
  class SourceTap final : public AudioTap {
   public:
    SourceTap(SetFeed& feed, Source source) : feed_(feed), source_(source) {}
    void offer(const float* interleaved, std::uint32_t frames, std::int64_t at_ns) override {
      feed_.offer(source_, interleaved, frames, at_ns);
    }

   private:
    SetFeed& feed_;
    const Source source_;
  };

  const double rate_;
  BlockRing rings_[2];
  SourceTap taps_[2]{{*this, Source::own}, {*this, Source::partner}};
  std::atomic<bool> accepting_{false};
};

// Hands each block to two taps (the recorder's and the broadcast's), one after the other.
class TeeTap final : public AudioTap {
 public:
  TeeTap(std::shared_ptr<AudioTap> first, std::shared_ptr<AudioTap> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void offer(const float* interleaved, std::uint32_t frames, std::int64_t at_ns) override {
    if (first_) first_->offer(interleaved, frames, at_ns);
    if (second_) second_->offer(interleaved, frames, at_ns);
  }

 private:
  const std::shared_ptr<AudioTap> first_;
  const std::shared_ptr<AudioTap> second_;
};

}  // namespace talvora::recording
