// The one clock the audio path stamps its moments on (arrivals in the sample ring, what the
// recorder is handed), as nanoseconds, and how long a count of 48 kHz frames lasts.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvora {

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t frames_to_ns(std::uint32_t frames) {
  return std::int64_t{frames} * 1'000'000'000 / 48000;
}

}  // namespace talvora
