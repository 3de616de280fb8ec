// The nonces of recently applied control requests, so that a replayed request (inside the clock
// tolerance) is acknowledged but not applied again: a replayed "open" must not revive a room
// the room service has closed since. Fixed size; the oldest entry gives way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "relay_limits.h"

namespace talvora::relay {

class NonceMemory {
 public:
  bool contains(std::uint64_t nonce) const;
  void remember(std::uint64_t nonce);

 private:
  std::array<std::uint64_t, kRememberedNonces> nonces_{};
  std::array<bool, kRememberedNonces> used_{};
  std::size_t next_ = 0;
};

}  // namespace talvora::relay
