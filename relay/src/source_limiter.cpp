#include "source_limiter.h"

#include <algorithm>

namespace talvora::relay {

SourceLimiter::SourceLimiter(Key key, std::size_t capacity, std::uint32_t burst,
                             std::uint32_t per_second, std::uint64_t seed)
    : key_(key), seed_(seed) {
  std::size_t sets = 1;
  while (sets * kWays < capacity) sets *= 2;
  entries_.resize(sets * kWays);
  set_mask_ = sets - 1;
  interval_us_ = 1'000'000 / std::max<std::uint32_t>(per_second, 1);
  burst_us_ = interval_us_ * std::max<std::uint32_t>(burst, 1);
}

std::size_t SourceLimiter::set_of(const SocketAddress& source) const {
  std::uint64_t hash = hash_host(source, seed_);
  if (key_ == Key::host_and_port) hash = mix_hash(hash ^ source.port, seed_);
  return (static_cast<std::size_t>(hash) & set_mask_) * kWays;
}

bool SourceLimiter::same_source(const SocketAddress& entry, const SocketAddress& source) const {
  return same_host(entry, source) && (key_ == Key::host || entry.port == source.port);
}

bool SourceLimiter::blocked(const SocketAddress& source, std::uint64_t now_us) const {
  const std::size_t first = set_of(source);
  for (std::size_t i = first; i < first + kWays; ++i) {
    const Entry& entry = entries_[i];
    if (entry.used && same_source(entry.source, source)) return entry.due_us >= now_us + burst_us_;
  }
  return false;
}

void SourceLimiter::charge(const SocketAddress& source, std::uint64_t now_us) {
  const std::size_t first = set_of(source);
  Entry* slot = nullptr;
  for (std::size_t i = first; i < first + kWays; ++i) {
    if (entries_[i].used && same_source(entries_[i].source, source)) {
      slot = &entries_[i];
      break;
    }
  }
  if (slot == nullptr) {
    // Replace the entry with the most budget left: a source that is over its budget stays
    // tracked while a flood of one-off spoofed sources churns through the rest of the set.
    slot = &entries_[first];
    for (std::size_t i = first; i < first + kWays; ++i) {
      if (!entries_[i].used) {
        slot = &entries_[i];
        break;
      }
      if (entries_[i].due_us < slot->due_us) slot = &entries_[i];
    }
    slot->used = true;
    slot->source = source;
    if (key_ == Key::host) slot->source.port = 0;
    slot->due_us = now_us;
  }
  // A flood pushes the source at most one interval past the block, so the block ends one
  // interval after the flood does: the sender address may be forged to lock out someone else.
  const std::uint64_t start = std::max(slot->due_us, now_us);
  slot->due_us = std::min(start + interval_us_, now_us + burst_us_ + interval_us_);
}

}  // namespace talvora::relay
