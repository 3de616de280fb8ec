#include "nonce_memory.h"

namespace talvora::relay {

bool NonceMemory::contains(std::uint64_t nonce) const {
  // Only authenticated requests reach this scan, and they come at the room service's pace.
  for (std::size_t i = 0; i < nonces_.size(); ++i) {
    if (used_[i] && nonces_[i] == nonce) return true;
  }
  return false;
}

void NonceMemory::remember(std::uint64_t nonce) {
  nonces_[next_] = nonce;
  used_[next_] = true;
  next_ = (next_ + 1) % nonces_.size();
}

}  // namespace talvora::relay
