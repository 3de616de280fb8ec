// Lock-free single-producer single-consumer ring of interleaved stereo float samples, from the
// receive task (producer) to the render thread (consumer).
//
// Positions count samples from 0 to 2 * capacity - 1 and wrap, so full and empty differ without
// a spare slot. Each side publishes only its own position (release) and reads the other's
// (acquire) only when its cached copy says full or empty. Samples move in whole stereo frames:
// a push stores both samples or neither and a pop takes both or neither, so left and right never
// trade places.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace talvora {

inline constexpr std::uint32_t kSampleRingCapacity = 122880;  // samples: 61440 frames, 1.28 s

class SampleRingConsumer;

namespace detail {

struct SampleRingStorage {
  explicit SampleRingStorage(std::uint32_t capacity_samples);

  const std::uint32_t capacity;  // samples, even
  const std::unique_ptr<float[]> data;
  alignas(64) std::atomic<std::uint32_t> head{0};  // next slot to read; written by the consumer
  alignas(64) std::atomic<std::uint32_t> tail{0};  // next slot to write; written by the producer
  // When the producer last pushed a burst, and how many frames it held: lets the consumer see the
  // fill as a steady flow rather than a staircase. Only an estimate: read without a lock.
  std::atomic<std::int64_t> arrival_ns{0};
  std::atomic<std::uint32_t> arrival_frames{0};
  // Frames the producer concealed because a packet came too late for the playout to wait: each
  // is an underrun the listener did not hear as one.
  std::atomic<std::uint64_t> stand_ins{0};
  // Frames the producer concealed in all (stand-ins and gaps closed by a later packet): what the
  // listener heard made up, for figures.
  std::atomic<std::uint64_t> concealed{0};
  // The fill the consumer wants just before it takes a period (its target and the period), so
  // that the producer can tell whether audio that comes late is still welcome.
  std::atomic<std::uint32_t> wanted_frames{0};
  // When the consumer expects to take its next period (0: not taking yet), so that the producer
  // can wait for a late packet up to the moment its absence would be heard.
  std::atomic<std::int64_t> next_take_ns{0};
};

}  // namespace detail

class SampleRingProducer {
 public:
  SampleRingProducer() = default;
  // Stores one frame; false (and nothing stored) when the ring has no room for both samples.
  bool push_frame(float left, float right);
  // Stores frames from `interleaved` until the ring is full; returns how many frames fit.
  std::size_t push_frames(const float* interleaved, std::size_t frames);
  // Tells the consumer that a burst of `frames` frames arrived at `at_ns` (a steady clock).
  void mark_arrival(std::int64_t at_ns, std::uint32_t frames);
  // Tells the consumer that the frames just pushed stand in for a packet that came too late.
  void mark_stand_in();
  // Counts one concealed frame just pushed (a stand-in or a gap's).
  void mark_concealed() {
    if (storage_) storage_->concealed.fetch_add(1, std::memory_order_relaxed);
  }
  // The consumer's last mark_wanted(); 0 before it.
  std::uint32_t wanted_frames() const {
    return storage_ ? storage_->wanted_frames.load(std::memory_order_relaxed) : 0;
  }
  // Whole frames waiting to be taken now, as far as the producer can tell.
  std::size_t waiting_frames();
  // The consumer's last mark_next_take(); 0 when it has not taken anything yet.
  std::int64_t next_take_ns() const {
    return storage_ ? storage_->next_take_ns.load(std::memory_order_acquire) : 0;
  }
  std::uint32_t capacity() const { return storage_ ? storage_->capacity : 0; }

 private:
  friend std::pair<SampleRingProducer, SampleRingConsumer> make_sample_ring(std::uint32_t);
  explicit SampleRingProducer(std::shared_ptr<detail::SampleRingStorage> storage);
  bool has_room();

  std::shared_ptr<detail::SampleRingStorage> storage_;
  std::uint32_t tail_ = 0;
  std::uint32_t cached_head_ = 0;
};

class SampleRingConsumer {
 public:
  SampleRingConsumer() = default;
  // Takes one frame; false (and both outputs untouched) when no whole frame is waiting.
  bool pop_frame(float& left, float& right);
  // Takes up to `frames` frames into `interleaved`; returns how many were there.
  std::size_t pop_frames(float* interleaved, std::size_t frames);
  // Whole frames waiting to be taken now.
  std::size_t waiting_frames();
  // The last mark_arrival(): its time and its frames.
  std::int64_t arrival_ns() const {
    return storage_ ? storage_->arrival_ns.load(std::memory_order_acquire) : 0;
  }
  std::uint32_t arrival_frames() const {
    return storage_ ? storage_->arrival_frames.load(std::memory_order_acquire) : 0;
  }
  // Tells the producer when the next period will be taken (a steady clock).
  void mark_next_take(std::int64_t at_ns) {
    if (storage_) storage_->next_take_ns.store(at_ns, std::memory_order_release);
  }
  // Tells the producer the fill wanted just before a take.
  void mark_wanted(std::uint32_t frames) {
    if (storage_) storage_->wanted_frames.store(frames, std::memory_order_relaxed);
  }
  // Frames the producer concealed so far, stand-ins included.
  std::uint64_t concealed_frames() const {
    return storage_ ? storage_->concealed.load(std::memory_order_relaxed) : 0;
  }
  // How many times the producer stood in for a late packet so far.
  std::uint64_t stand_ins() const {
    return storage_ ? storage_->stand_ins.load(std::memory_order_relaxed) : 0;
  }
  std::uint32_t capacity() const { return storage_ ? storage_->capacity : 0; }

 private:
  friend std::pair<SampleRingProducer, SampleRingConsumer> make_sample_ring(std::uint32_t);
  explicit SampleRingConsumer(std::shared_ptr<detail::SampleRingStorage> storage);
  bool has_frame();

  std::shared_ptr<detail::SampleRingStorage> storage_;
  std::uint32_t head_ = 0;
  std::uint32_t cached_tail_ = 0;
};

// A ring of `capacity_samples` slots (rounded up to whole frames). The storage lives as long as
// either end does.
std::pair<SampleRingProducer, SampleRingConsumer> make_sample_ring(
    std::uint32_t capacity_samples = kSampleRingCapacity);

}  // namespace talvora
