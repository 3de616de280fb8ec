/*
 * Passes audio blocks from one producer thread to one consumer thread through a fixed array of
 * slots. tail_ and head_ only grow: their difference is the number of blocks waiting, and each
 * modulo slots_ is the slot to use. Each thread writes just its own counter.
 */
#include "block_ring.h"

#include <algorithm>
#include <cstring>

namespace talvora::recording {

// Zeroed, so that every page is touched here rather than by an audio thread's first pushes.
BlockRing::BlockRing(std::uint32_t slots)
    : slots_(std::max<std::uint32_t>(slots, 1)), blocks_(new AudioBlock[slots_]()) {}

bool BlockRing::push(const float* interleaved, std::uint32_t frames, std::int64_t at_ns) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // Acquire pairs with the store in release(), so a slot is overwritten only after the consumer
  // has finished reading it.
  if (tail - head_.load(std::memory_order_acquire) >= slots_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  AudioBlock& block = blocks_[tail % slots_];
  block.at_ns = at_ns;
  block.frames = std::min(frames, kMostBlockFrames);
  const std::size_t bytes = 2 * std::size_t{block.frames} * sizeof(float);
  if (interleaved != nullptr) {
    std::memcpy(block.samples, interleaved, bytes);
  } else {
    std::memset(block.samples, 0, bytes);
  }
  // Stored last: the consumer must not see the new tail before the samples.
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

const AudioBlock* BlockRing::peek() {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  return &blocks_[head % slots_];
}

void BlockRing::release() {
  head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace talvora::recording
