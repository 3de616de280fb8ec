/*
 * Carries blocks from the audio threads to a mixer, with one ring per source because a BlockRing
 * allows a single producer. offer() belongs to the audio threads, open() and drain() to the
 * consumer, and accepting_ decides whether offers are taken.
 */
#include "set_feed.h"

#include <algorithm>

namespace talvora::recording {

SetFeed::SetFeed(std::uint32_t ring_slots, double rate)
    : rate_(rate), rings_{BlockRing(ring_slots), BlockRing(ring_slots)} {}

void SetFeed::offer(Source source, const float* interleaved, std::uint32_t frames,
                    std::int64_t at_ns) {
  if (!accepting_.load(std::memory_order_acquire)) return;
  BlockRing& ring = rings_[static_cast<int>(source)];
  // A period longer than a slot goes in as several blocks, each stamped where it starts.
  while (frames > 0) {
    const std::uint32_t part = std::min(frames, kMostBlockFrames);
    (void)ring.push(interleaved, part, at_ns);
    if (interleaved != nullptr) interleaved += 2 * std::size_t{part};
    // 2500 frames go in as 1024, 1024 and 452; at 48 kHz the second is stamped 21333333 ns after
    // the first.
    at_ns += static_cast<std::int64_t>(part * 1e9 / rate_);
    frames -= part;
  }
}

std::shared_ptr<AudioTap> SetFeed::tap(std::shared_ptr<void> owner, SetFeed& feed, Source source) {
  AudioTap& tap = feed.taps_[static_cast<int>(source)];
  // Shares the owner's reference count but points at the tap inside the feed, so no separate
  // object is made.
  return std::shared_ptr<AudioTap>(std::move(owner), &tap);
}

void SetFeed::open() {
  for (BlockRing& ring : rings_) {
    while (ring.peek() != nullptr) ring.release();
  }
  accepting_.store(true, std::memory_order_release);
}

void SetFeed::drain(TimelineMixer& mixer) {
  for (int source = 0; source < 2; ++source) {
    // The block stays in its slot until release(), so the mixer has to be done with it first.
    while (const AudioBlock* block = rings_[source].peek()) {
      mixer.add(static_cast<Source>(source), *block);
      rings_[source].release();
    }
  }
}

}  // namespace talvora::recording
