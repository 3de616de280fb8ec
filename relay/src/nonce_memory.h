// The nonces of applied control requests, so that a replayed request is acknowledged but not
// applied again: a replayed "open" must not revive a room the room service has closed since.
// Fixed size, oldest first out; when an entry gives way its time becomes a floor, and a request
// stamped at or before the floor is refused. So a forgotten nonce can never be applied again,
// at any request rate: inside the clock window it is below the floor, outside it is stale.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvora::relay {

class NonceMemory {
 public:
  NonceMemory(std::size_t capacity, std::uint64_t seed);

  bool contains(std::uint64_t nonce) const;
  // True when a request stamped `time_us` might be one whose nonce was forgotten.
  bool below_floor(std::uint64_t time_us) const { return time_us <= floor_us_; }
  void remember(std::uint64_t nonce, std::uint64_t time_us);
  // Refuses requests stamped at or before `time_us` from now on (the floor never goes down).
  void raise_floor(std::uint64_t time_us) { floor_us_ = std::max(floor_us_, time_us); }

 private:
  struct Entry {
    std::uint64_t nonce = 0;
    std::uint64_t time_us = 0;
  };
  static constexpr std::uint32_t kEmpty = 0xffffffff;

  std::size_t home(std::uint64_t nonce) const;
  // Index slot holding `position` of the ring, for the entry about to be overwritten.
  void unindex(std::size_t position);

  std::vector<Entry> ring_;           // arrival order
  std::vector<std::uint32_t> index_;  // open addressing by nonce: ring positions
  std::size_t next_ = 0;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  std::uint64_t floor_us_ = 0;
  std::uint64_t seed_ = 0;
};

}  // namespace talvora::relay
