// The relay's rules without sockets: issued rooms, membership from joins, forwarding to the
// other member, control requests, and the counters. One thread calls it; nothing here
// allocates after construction, takes a lock or blocks. Time comes in with every call, so
// tests drive expiry without sleeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "control_key.h"
#include "host_hash.h"
#include "nonce_memory.h"
#include "relay_counters.h"
#include "relay_limits.h"
#include "room_table.h"
#include "source_limiter.h"

namespace talvora::relay {

struct Clock {
  std::uint64_t steady_us = 0;  // monotonic: memberships, room lifetime, rate limits
  std::uint64_t wall_us = 0;    // microseconds since 1970: control request times
};

enum class RoomCloseReason { request, lifetime };

// Room lifecycle notifications (one log line each in the server). Called on the relay thread.
class RelayEvents {
 public:
  virtual ~RelayEvents() = default;
  virtual void room_opened(std::uint32_t room) = 0;
  virtual void room_closed(std::uint32_t room, RoomCloseReason reason) = 0;
};

struct Decision {
  enum class Action { drop, forward, reply };
  Action action = Action::drop;
  SocketAddress destination;              // forward and reply
  std::span<const std::uint8_t> payload;  // forward: inside the received bytes; reply: the buffer
};

class RelayCore {
 public:
  // `events` may be null. `seed` randomises the hash tables. `started_wall_us` is the wall clock
  // at start: control requests stamped at or before it are refused, since the nonces applied by
  // an earlier run of the relay are not known to this one.
  RelayCore(const RelayLimits& limits, ControlKey key, RelayEvents* events, std::uint64_t seed,
            std::uint64_t started_wall_us);

  // Decides what to do with one received datagram. `reply_buffer` (at least kControlSize
  // bytes) receives a control ack or an address answer when the decision is `reply`.
  Decision handle(std::span<const std::uint8_t> datagram, const SocketAddress& from, Clock now,
                  std::span<std::uint8_t> reply_buffer);

  // Ends memberships past their lifetime and rooms past theirs. Call about once a second;
  // forwarding never relies on it (expired members are ignored at once).
  void sweep(Clock now);

  const RelayCounters& counters() const { return counters_; }
  std::size_t open_rooms() const { return rooms_.size(); }
  std::size_t members() const;

 private:
  Decision handle_control(std::span<const std::uint8_t> datagram, const SocketAddress& from,
                          Clock now, std::span<std::uint8_t> reply_buffer);
  Decision handle_join(Room& room, const SocketAddress& from, Clock now);
  // A join with the room key's proof: from a new address it takes the place of the member whose
  // address went quiet, at once.
  Decision handle_proven_join(Room& room, std::span<const std::uint8_t> datagram,
                              const SocketAddress& from, Clock now);
  Room* live_room(std::uint32_t id, Clock now);
  void close_room(std::uint32_t id, RoomCloseReason reason);
  // False for an empty place; ends (and counts) a membership whose last join is too old.
  bool member_live(Member& member, Clock now);
  // Counts a rejected datagram against its source's port, and against its host unless that
  // port is already blocked (one port's flood alone must not lock out its neighbours).
  void charge_junk(const SocketAddress& from, Clock now);
  bool junk_blocked(const SocketAddress& from, Clock now) const;

  RelayLimits limits_;
  ControlKey key_;
  RelayEvents* events_;
  RoomTable rooms_;
  SourceLimiter port_limiter_;
  SourceLimiter host_limiter_;
  NonceMemory nonces_;
  RelayCounters counters_;
  std::vector<std::uint32_t> closing_;  // sweep's scratch list, sized once
};

}  // namespace talvora::relay
