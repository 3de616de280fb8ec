// What the service has done since it started, for the metrics page. Counted where the answer
// is decided; read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvora::rooms {

enum class Rejection : std::size_t {
  rate_limited,
  invalid_code,
  not_found,
  full,
  relay_unavailable,
  room_limit,
  store_unavailable,
  count_
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(Rejection::count_)>
    kRejectionNames{"rate_limited",      "invalid_code", "not_found",        "full",
                    "relay_unavailable", "room_limit",   "store_unavailable"};

struct ServiceCounters {
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> joined{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Rejection::count_)> rejected{};

  void reject(Rejection reason) {
    rejected[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t rejections(Rejection reason) const {
    return rejected[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
  }
};

}  // namespace talvora::rooms
