// A token bucket kept as one time stamp (GCRA): taking `cost_us` moves `due_us` ahead by that
// much, and a take that would put it more than `burst_us` past now is refused.
#pragma once

#include <algorithm>
#include <cstdint>

namespace talvora::relay {

struct RateBudget {
  std::uint64_t due_us = 0;

  bool take(std::uint64_t now_us, std::uint64_t cost_us, std::uint64_t burst_us) {
    const std::uint64_t start = std::max(due_us, now_us);
    if (start + cost_us > now_us + burst_us) return false;
    due_us = start + cost_us;
    return true;
  }
};

}  // namespace talvora::relay
