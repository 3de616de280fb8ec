// Counts the open connections per client address and in all; a connection beyond either limit
// is closed at once. Thread-safe: sessions end on any I/O thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace talvora::rooms {

class ConnectionGate {
 public:
  ConnectionGate(std::size_t per_address, std::size_t total);

  // True when a connection from `address_key` may be served; it then holds a place until leave().
  bool enter(const std::string& address_key);
  void leave(const std::string& address_key);

 private:
  std::size_t per_address_;
  std::size_t total_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
  std::size_t open_total_ = 0;
};

}  // namespace talvora::rooms
