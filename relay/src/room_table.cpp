#include "room_table.h"

namespace talvora::relay {

RoomTable::RoomTable(std::size_t max_rooms, std::uint64_t seed)
    : max_rooms_(max_rooms), seed_(seed) {
  // At most half full keeps probe chains short even for lookups of rooms that are not open.
  std::size_t capacity = 16;
  while (capacity < 2 * max_rooms) capacity *= 2;
  slots_.resize(capacity);
  used_.resize(capacity, 0);
  mask_ = capacity - 1;
}

std::size_t RoomTable::home(std::uint32_t id) const {
  return static_cast<std::size_t>(mix_hash(id, seed_)) & mask_;
}

Room* RoomTable::find(std::uint32_t id) {
  for (std::size_t i = home(id);; i = (i + 1) & mask_) {
    if (!used_[i]) return nullptr;
    if (slots_[i].id == id) return &slots_[i];
  }
}

Room* RoomTable::insert(std::uint32_t id, std::uint64_t opened_us) {
  if (size_ >= max_rooms_) return nullptr;
  std::size_t i = home(id);
  while (used_[i]) i = (i + 1) & mask_;
  used_[i] = 1;
  slots_[i] = Room{};
  slots_[i].id = id;
  slots_[i].opened_us = opened_us;
  ++size_;
  return &slots_[i];
}

bool RoomTable::erase(std::uint32_t id) {
  std::size_t hole = home(id);
  for (;; hole = (hole + 1) & mask_) {
    if (!used_[hole]) return false;
    if (slots_[hole].id == id) break;
  }
  // Pull later entries of the chain back into the hole unless that would move one before
  // its home slot, so every entry stays reachable from its home without tombstones.
  for (std::size_t next = (hole + 1) & mask_; used_[next]; next = (next + 1) & mask_) {
    const std::size_t next_home = home(slots_[next].id);
    const bool home_in_gap = ((next - next_home) & mask_) < ((next - hole) & mask_);
    if (home_in_gap) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  used_[hole] = 0;
  --size_;
  return true;
}

}  // namespace talvora::relay
