// The issued rooms: a fixed open-addressing table (linear probing, backward-shift deletion, no
// tombstones), sized once so that lookups and inserts never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_hash.h"
#include "rate_budget.h"
#include "relay_limits.h"

namespace talvora::relay {

struct Member {
  SocketAddress endpoint;
  std::uint64_t last_join_us = 0;
  std::uint64_t last_seen_us = 0;   // any datagram from it: the silent place is the one to move
  std::uint64_t proof_time_us = 0;  // the newest proven join's own time: older ones are replays
  RateBudget datagrams;             // what it may forward to its partner
  RateBudget bytes;
  bool present = false;
};

struct Room {
  std::uint32_t id = 0;
  std::uint64_t opened_us = 0;
  Member members[kMembersPerRoom];
};

class RoomTable {
 public:
  RoomTable(std::size_t max_rooms, std::uint64_t seed);

  Room* find(std::uint32_t id);
  // The new room, or nullptr when `max_rooms` are open. The caller checks `find` first.
  Room* insert(std::uint32_t id, std::uint64_t opened_us);
  bool erase(std::uint32_t id);

  std::size_t size() const { return size_; }
  std::size_t max_rooms() const { return max_rooms_; }

  // Visits every open room; `visit` must not insert or erase.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (used_[i]) visit(slots_[i]);
    }
  }
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (used_[i]) visit(static_cast<const Room&>(slots_[i]));
    }
  }

 private:
  std::size_t home(std::uint32_t id) const;

  std::vector<Room> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t max_rooms_ = 0;
  std::uint64_t seed_ = 0;
};

}  // namespace talvora::relay
