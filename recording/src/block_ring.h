// Lock-free single-producer single-consumer ring of audio blocks, from an audio thread (the
// capture or the render loop) to the recorder's writer thread.
//
// Every slot is made at construction and holds one whole block: a push copies the block in or,
// when the writer has fallen behind and no slot is free, drops it whole and counts it. The audio
// thread never waits, allocates or takes a lock; the writer sees each block complete or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace talvora::recording {

inline constexpr std::uint32_t kMostBlockFrames = 1024;  // 21 ms at 48 kHz: any period we use

struct AudioBlock {
  std::int64_t at_ns = 0;  // when its first frame was captured or sounds (steady clock)
  std::uint32_t frames = 0;
  float samples[2 * kMostBlockFrames];  // interleaved stereo
};

class BlockRing {
 public:
  explicit BlockRing(std::uint32_t slots);

  // Producer: copies `frames` interleaved stereo frames (at most kMostBlockFrames; more are
  // left out; null: silence) stamped `at_ns`; false, and the block counted as dropped, when no slot
  // is free.
  bool push(const float* interleaved, std::uint32_t frames, std::int64_t at_ns);

  // Consumer: the oldest block waiting, or nullptr; release() hands its slot back.
  const AudioBlock* peek();
  void release();

  std::uint64_t dropped_blocks() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint32_t slots() const { return slots_; }

 private:
  const std::uint32_t slots_;
  const std::unique_ptr<AudioBlock[]> blocks_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next block to read; written by the consumer
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next block to write; written by the producer
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace talvora::recording
