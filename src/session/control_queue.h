// Hands the pings and pongs the receive thread takes off the socket to the receive task, which
// answers and measures them: a fixed ring of slots, one producer and one consumer, no lock and no
// allocation. Each datagram carries the wall-clock time it arrived, so a late answer or
// measurement still tells the time of arrival.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "protocol.h"

namespace talvora {

struct ControlDatagram {
  protocol::Delivered::Type type = protocol::Delivered::Type::ping;
  std::uint64_t ping_send_time_us = 0;  // a ping's
  protocol::PongBody pong{};            // a pong's
  std::uint64_t arrived_us = 0;         // protocol::wall_clock_micros() when it arrived
};

class ControlQueue {
 public:
  static constexpr std::size_t kSlots = 16;  // a ping and a pong every 2 s: plenty

  // The receive thread. False (and the datagram lost) when the queue is full.
  bool push(const ControlDatagram& datagram) {
    const std::size_t write = write_.load(std::memory_order_relaxed);
    if (write - read_.load(std::memory_order_acquire) == kSlots) return false;
    slots_[write % kSlots] = datagram;
    write_.store(write + 1, std::memory_order_release);
    return true;
  }

  // The receive task.
  std::optional<ControlDatagram> pop() {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire)) return std::nullopt;
    const ControlDatagram datagram = slots_[read % kSlots];
    read_.store(read + 1, std::memory_order_release);
    return datagram;
  }

 private:
  std::array<ControlDatagram, kSlots> slots_{};
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace talvora
