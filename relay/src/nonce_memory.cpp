/*
 * Keeps nonces in a ring by arrival and finds them through a hash index of ring positions. Lookups
 * walk from the home slot to the first empty one, so no gap may appear inside a chain. Once the
 * ring is full, remember() unindexes the oldest entry before reusing its position.
 */
#include "nonce_memory.h"

#include <algorithm>

#include "host_hash.h"

namespace talvora::relay {

NonceMemory::NonceMemory(std::size_t capacity, std::uint64_t seed)
    : ring_(std::max<std::size_t>(capacity, 1)), seed_(seed) {
  // At most half full, so probe chains stay short.
  std::size_t slots = 2;
  while (slots < 2 * ring_.size()) slots *= 2;
  index_.assign(slots, kEmpty);
  mask_ = slots - 1;
}

std::size_t NonceMemory::home(std::uint64_t nonce) const {
  return static_cast<std::size_t>(mix_hash(nonce, seed_)) & mask_;
}

bool NonceMemory::contains(std::uint64_t nonce) const {
  for (std::size_t i = home(nonce);; i = (i + 1) & mask_) {
    if (index_[i] == kEmpty) return false;
    if (ring_[index_[i]].nonce == nonce) return true;
  }
}

void NonceMemory::unindex(std::size_t position) {
  std::size_t hole = home(ring_[position].nonce);
  while (index_[hole] != position) hole = (hole + 1) & mask_;
  // Backward-shift deletion: pull later entries of the chain into the hole.
  for (std::size_t next = (hole + 1) & mask_; index_[next] != kEmpty; next = (next + 1) & mask_) {
    const std::size_t wanted = home(ring_[index_[next]].nonce);
    // Move the entry only if the hole is not before its home slot. With mask 7, hole 3 and next 4,
    // home 2 gives 2 >= 1 and moves; home 4 gives 0 >= 1 and stays.
    if (((next - wanted) & mask_) >= ((next - hole) & mask_)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = kEmpty;
}

void NonceMemory::remember(std::uint64_t nonce, std::uint64_t time_us) {
  if (size_ == ring_.size()) {
    floor_us_ = std::max(floor_us_, ring_[next_].time_us);
    // Must run before the ring entry is overwritten, since unindex() reads the old nonce.
    unindex(next_);
  } else {
    ++size_;
  }
  ring_[next_] = Entry{nonce, time_us};
  std::size_t slot = home(nonce);
  while (index_[slot] != kEmpty) slot = (slot + 1) & mask_;
  index_[slot] = static_cast<std::uint32_t>(next_);
  next_ = (next_ + 1) % ring_.size();
}

}  // namespace talvora::relay
