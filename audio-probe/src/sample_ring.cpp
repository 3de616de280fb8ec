/*
 * Moves stereo frames between two threads through shared storage without locks. The producer
 * writes samples and then publishes its tail; the consumer reads samples and then publishes its
 * head, and these release stores pair with the other side's acquire loads. Each side keeps its own
 * position privately, along with a cached copy of the other's that it refreshes when needed. An
 * end without storage takes and gives nothing.
 */
#include "sample_ring.h"

namespace talvora {

namespace {

// Samples between head and tail, with positions running over twice the capacity.
std::uint32_t distance(std::uint32_t head, std::uint32_t tail, std::uint32_t capacity) {
  // Equal positions mean empty and a distance of capacity means full. With capacity 8, head 14 and
  // tail 2 the wrapped branch gives 16 - 14 + 2 = 4 samples.
  return head <= tail ? tail - head : 2 * capacity - head + tail;
}

std::uint32_t slot(std::uint32_t position, std::uint32_t capacity) {
  // Positions stay below twice the capacity, so one subtraction is enough: with capacity 8,
  // position 10 is slot 2.
  return position < capacity ? position : position - capacity;
}

// Positions advance by whole frames; the capacity is even, so a frame never straddles the end.
std::uint32_t advance_frame(std::uint32_t position, std::uint32_t capacity) {
  position += 2;
  return position >= 2 * capacity ? position - 2 * capacity : position;
}

}  // namespace

namespace detail {

SampleRingStorage::SampleRingStorage(std::uint32_t capacity_samples)
    : capacity(capacity_samples), data(new float[capacity_samples]()) {}

}  // namespace detail

std::pair<SampleRingProducer, SampleRingConsumer> make_sample_ring(std::uint32_t capacity_samples) {
  // At least one frame must fit, and an odd size is rounded up, 7 to 8, which keeps both samples
  // of a frame adjacent.
  if (capacity_samples < 2) capacity_samples = 2;
  capacity_samples += capacity_samples % 2;
  auto storage = std::make_shared<detail::SampleRingStorage>(capacity_samples);
  return {SampleRingProducer(storage), SampleRingConsumer(storage)};
}

SampleRingProducer::SampleRingProducer(std::shared_ptr<detail::SampleRingStorage> storage)
    : storage_(std::move(storage)) {}

bool SampleRingProducer::has_room() {
  const std::uint32_t capacity = storage_->capacity;
  // A stale head can only make the ring look fuller than it is, so a yes from the cache holds and
  // only a no needs a fresh load.
  if (distance(cached_head_, tail_, capacity) + 2 <= capacity) return true;
  cached_head_ = storage_->head.load(std::memory_order_acquire);
  return distance(cached_head_, tail_, capacity) + 2 <= capacity;
}

bool SampleRingProducer::push_frame(float left, float right) {
  if (!storage_ || !has_room()) return false;
  const std::uint32_t capacity = storage_->capacity;
  float* at = storage_->data.get() + slot(tail_, capacity);
  at[0] = left;
  at[1] = right;
  tail_ = advance_frame(tail_, capacity);
  // Published after both samples are written, so a consumer that sees the new tail also sees them.
  storage_->tail.store(tail_, std::memory_order_release);
  return true;
}

std::size_t SampleRingProducer::push_frames(const float* interleaved, std::size_t frames) {
  std::size_t pushed = 0;
  while (pushed < frames && push_frame(interleaved[2 * pushed], interleaved[2 * pushed + 1])) {
    ++pushed;
  }
  return pushed;
}

void SampleRingProducer::mark_arrival(std::int64_t at_ns, std::uint32_t frames) {
  if (!storage_) return;
  // Stored before the time: a consumer that loads the new time first then sees this frame count or
  // a later one. The pair is still not atomic.
  storage_->arrival_frames.store(frames, std::memory_order_release);
  storage_->arrival_ns.store(at_ns, std::memory_order_release);
}

void SampleRingProducer::mark_stand_in() {
  if (storage_) storage_->stand_ins.fetch_add(1, std::memory_order_relaxed);
}

std::size_t SampleRingProducer::waiting_frames() {
  if (!storage_) return 0;
  // Loaded afresh on each call; the consumer may take frames meanwhile, so the result can be too
  // high but not too low.
  cached_head_ = storage_->head.load(std::memory_order_acquire);
  return distance(cached_head_, tail_, storage_->capacity) / 2;
}

SampleRingConsumer::SampleRingConsumer(std::shared_ptr<detail::SampleRingStorage> storage)
    : storage_(std::move(storage)) {}

bool SampleRingConsumer::has_frame() {
  // The tail cannot pass the head, so any difference means a whole frame, and a stale tail only
  // hides newer ones.
  if (cached_tail_ != head_) return true;
  cached_tail_ = storage_->tail.load(std::memory_order_acquire);
  return cached_tail_ != head_;
}

bool SampleRingConsumer::pop_frame(float& left, float& right) {
  if (!storage_ || !has_frame()) return false;
  const std::uint32_t capacity = storage_->capacity;
  const float* at = storage_->data.get() + slot(head_, capacity);
  left = at[0];
  right = at[1];
  head_ = advance_frame(head_, capacity);
  // Released only after both samples are copied out, since the producer may overwrite the slot
  // from then on.
  storage_->head.store(head_, std::memory_order_release);
  return true;
}

std::size_t SampleRingConsumer::pop_frames(float* interleaved, std::size_t frames) {
  std::size_t popped = 0;
  while (popped < frames && pop_frame(interleaved[2 * popped], interleaved[2 * popped + 1])) {
    ++popped;
  }
  return popped;
}

std::size_t SampleRingConsumer::waiting_frames() {
  if (!storage_) return 0;
  // The producer may add frames right after this load, so at least this many can be popped.
  cached_tail_ = storage_->tail.load(std::memory_order_acquire);
  return distance(head_, cached_tail_, storage_->capacity) / 2;
}

}  // namespace talvora
