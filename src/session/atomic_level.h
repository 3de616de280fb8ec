// A level in dBFS shared between the worker that measures it and get_stats: a 32-bit float kept
// as its bit pattern in an atomic, with the time of its last store so that a level nobody
// refreshes any more can be read as silence.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>

namespace talvora {

class AtomicLevel {
 public:
  using Clock = std::chrono::steady_clock;
  // A meter whose frames stopped must not keep showing the last block's level.
  static constexpr std::chrono::milliseconds kFreshFor{300};

  explicit AtomicLevel(float value) : bits_(std::bit_cast<std::uint32_t>(value)) {}

  // Lock-free and allocation-free: called once per 10 ms frame on the audio paths.
  void store(float value) {
    bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed);
    stamp_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

  // The level, or `silence` when its last store is more than kFreshFor before `now`. A level
  // never stored since creation is returned as it is.
  float load_fresh(Clock::time_point now, float silence) const {
    const auto stamp = stamp_.load(std::memory_order_relaxed);
    if (stamp == kNever) return load();
    const auto age = now - Clock::time_point(Clock::duration(stamp));
    return age > kFreshFor ? silence : load();
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<std::uint32_t> bits_;
  std::atomic<Clock::rep> stamp_{kNever};
};

}  // namespace talvora
