// Doubles shared by the room service's tests.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "random_source.h"
#include "relay_link.h"

namespace talvora::rooms::testing {

// Hands out scripted values first, then a simple counter, so collisions can be forced.
class ScriptedRandom final : public RandomSource {
 public:
  std::deque<std::uint32_t> uniform_values;
  std::deque<std::uint32_t> u32_values;

  std::uint32_t uniform(std::uint32_t upper_bound) override {
    if (uniform_values.empty()) return (counter_++ * 7 + 3) % upper_bound;
    const std::uint32_t value = uniform_values.front();
    uniform_values.pop_front();
    return value % upper_bound;
  }
  std::uint32_t next_u32() override {
    if (u32_values.empty()) return 1000 + counter_++;
    const std::uint32_t value = u32_values.front();
    u32_values.pop_front();
    return value;
  }

 private:
  std::uint32_t counter_ = 0;
};

// Records what the service asks of its relays; relays listed in `silent` never acknowledge.
class RecordingRelayLink final : public RelayLink {
 public:
  std::vector<std::size_t> silent;

  Status open_room(std::size_t relay_index, std::uint32_t room) override {
    std::lock_guard lock(mutex_);
    opened.emplace_back(relay_index, room);
    if (is_silent(relay_index)) return Error{"relay did not acknowledge open"};
    return {};
  }
  Status close_room(std::size_t relay_index, std::uint32_t room) override {
    std::lock_guard lock(mutex_);
    closed.emplace_back(relay_index, room);
    if (is_silent(relay_index)) return Error{"relay did not acknowledge close"};
    return {};
  }

  std::vector<std::pair<std::size_t, std::uint32_t>> opened;
  std::vector<std::pair<std::size_t, std::uint32_t>> closed;

 private:
  bool is_silent(std::size_t relay_index) const {
    for (std::size_t index : silent) {
      if (index == relay_index) return true;
    }
    return false;
  }
  std::mutex mutex_;
};

}  // namespace talvora::rooms::testing
