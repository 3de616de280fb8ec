// A per-source budget for rejected datagrams, in a fixed table that a flood of spoofed sources
// cannot grow. A source is a host, or a host and port. Each source has a "theoretical arrival
// time" (GCRA): a charge moves it one interval ahead; the source is blocked while it lies
// `burst` intervals or more ahead of now, and a block ends one interval after the flood does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_hash.h"

namespace talvora::relay {

class SourceLimiter {
 public:
  enum class Key { host, host_and_port };

  // `capacity` sources are tracked (rounded up to whole sets of kWays); `per_second` >= 1.
  SourceLimiter(Key key, std::size_t capacity, std::uint32_t burst, std::uint32_t per_second,
                std::uint64_t seed);

  // True while the source has used up its budget.
  bool blocked(const SocketAddress& source, std::uint64_t now_us) const;
  // Counts one rejected datagram against the source.
  void charge(const SocketAddress& source, std::uint64_t now_us);

 private:
  static constexpr std::size_t kWays = 4;

  struct Entry {
    SocketAddress source;  // port 0 when keyed by host
    std::uint64_t due_us = 0;
    bool used = false;
  };

  std::size_t set_of(const SocketAddress& source) const;
  bool same_source(const SocketAddress& entry, const SocketAddress& source) const;

  Key key_;
  std::vector<Entry> entries_;
  std::size_t set_mask_ = 0;
  std::uint64_t interval_us_ = 0;
  std::uint64_t burst_us_ = 0;
  std::uint64_t seed_ = 0;
};

}  // namespace talvora::relay
