/*
 * Admits a connection only while the total and its address's count are both below their limits,
 * changing both under one mutex.
 */
#include "connection_gate.h"

namespace talvora::rooms {

ConnectionGate::ConnectionGate(std::size_t per_address, std::size_t total)
    : per_address_(per_address), total_(total) {}

bool ConnectionGate::enter(const std::string& address_key) {
  std::lock_guard lock(mutex_);
  if (open_total_ >= total_) return false;
  std::size_t& count = open_[address_key];
  if (count >= per_address_) return false;
  ++count;
  ++open_total_;
  return true;
}

void ConnectionGate::leave(const std::string& address_key) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(address_key);
  if (found == open_.end()) return;
  --open_total_;
  // Erasing at zero keeps addresses without open connections from piling up in the map.
  if (--found->second == 0) open_.erase(found);
}

}  // namespace talvora::rooms
