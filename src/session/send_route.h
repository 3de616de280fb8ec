// Where the TX thread sends the audio: to the relay, straight to the partner, or both while the
// path changes. The receive thread decides and publishes; the TX thread reads before each frame.
// A sequence lock over atomic words: neither side waits on the other or takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "socket_address.h"

namespace talvora {

struct Route {
  bool relay = true;
  bool direct = false;
  SocketAddress peer;  // valid when `direct`
};

class SendRoute {
 public:
  // One writer (the receive thread).
  void publish(const Route& route) {
    const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::uint64_t words[2];
    std::memcpy(words, route.peer.address.data(), sizeof words);
    address_[0].store(words[0], std::memory_order_relaxed);
    address_[1].store(words[1], std::memory_order_relaxed);
    flags_.store(std::uint64_t{route.peer.port} | (route.peer.is_v6 ? 1ull << 16 : 0) |
                     (route.relay ? 1ull << 17 : 0) | (route.direct ? 1ull << 18 : 0),
                 std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }

  // Any number of readers; retries only while a publication is under way.
  Route read() const {
    while (true) {
      const std::uint64_t before = seq_.load(std::memory_order_acquire);
      const std::uint64_t words[2] = {address_[0].load(std::memory_order_relaxed),
                                      address_[1].load(std::memory_order_relaxed)};
      const std::uint64_t flags = flags_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) != 0 || seq_.load(std::memory_order_relaxed) != before) continue;
      Route route;
      std::memcpy(route.peer.address.data(), words, sizeof words);
      route.peer.port = static_cast<std::uint16_t>(flags & 0xFFFF);
      route.peer.is_v6 = (flags & (1ull << 16)) != 0;
      route.relay = (flags & (1ull << 17)) != 0;
      route.direct = (flags & (1ull << 18)) != 0;
      return route;
    }
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> address_[2]{};
  std::atomic<std::uint64_t> flags_{1ull << 17};  // the relay until told otherwise
};

}  // namespace talvora
